// The include section: further configuration files holding rr, neg, source
// and include sections, read at one more level of depth.
#include <array>


#include "config/config_parser.h"
#include "config/local_sections.h"

namespace {

// Deepest include level that may itself include further files.
constexpr int MAX_INCLUDE_DEPTH = 99;

bool include_file(config_parse *p)
{
    if (p->depth > MAX_INCLUDE_DEPTH)
        return cfg_fail(p, "maximum include depth (%d) exceeded.", MAX_INCLUDE_DEPTH + 1);
    std::array<char, CONFIG_VALUE_SIZE> file_name;
    size_t n;
    if (!cfg_string(p, file_name.data(), &n))
        return false;
    config_message nested;
    if (read_config_file(file_name.data(), nullptr, nullptr, p->depth + 1, &nested))
        return true;
    if (!nested)
        return cfg_out_of_memory(p);
    // The nested message already names its place; it is not wrapped again.
    if (p->lex.line_no != 0)
        p->error.reset(config_printf("In file %s included at line %u:\n%s", file_name.data(), p->lex.line_no,
                                     nested.get()));
    else
        p->error.reset(config_printf("In file %s:\n%s", file_name.data(), nested.get()));
    return false;
}

bool include_option(config_parse *p, int id, void *)
{
    if (id != OPT_FILE)
        return cfg_internal_error(p);
    return include_file(p);
}

} // namespace

bool parse_include_section(config_parse *p)
{
    return cfg_parse_options<void>(p, SECTION_INCLUDE, include_option, nullptr);
}
