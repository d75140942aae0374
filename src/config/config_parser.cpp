// The section grammar of the configuration language and the file reader:
// section headers, dispatch through the section table, end of input, and the
// opening, checking and closing of configuration and include files.
#include "config/config_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/config_parse.h"
#include "config/local_sections.h"
#include "config/text_file.h"

namespace {

// Indexed by section number; entry 0 is unused.
const std::array<config_section_def, SECTION_COUNT + 1> section_defs = {{
    {"", {}, nullptr},
    {"global", global_keywords, parse_global_section},
    {"server", server_keywords, parse_server_section},
    {"rr", rr_keywords, parse_rr_section},
    {"neg", neg_keywords, parse_neg_section},
    {"source", source_keywords, parse_source_section},
    {"include", include_keywords, parse_include_section},
}};

// End of input between sections: success unless reading failed.
bool end_between_sections(config_parse *p, const char *lexer_error)
{
    // A null position alone does not tell a finished input from a broken one, so the failure flags
    // and the text of an unterminated comment are checked first.
    if (p->lex.out_of_memory || p->lex.read_errno || p->lex.line_too_long || lexer_error)
        return cfg_unexpected_end(p, lexer_error);
    return true;
}

// Takes one section per round: header word, opening brace, then the section's handler, which reads
// through the closing brace so that the next round starts at a new header. The first failure ends
// the loop.
bool parse_sections(config_parse *p)
{
    for (;;) {
        const char *lexer_error;
        const char *t = skip_space_and_comments(&p->lex, &lexer_error);
        if (!t)
            return end_between_sections(p, lexer_error);
        size_t n = scan_keyword(t, p->lex.end);
        if (n == 0)
            return cfg_fail(p, "expected section header");
        // Number 0 marks an unknown word and must be caught here, because entry 0 of the table has
        // no handler to call.
        int section = lookup_keyword(t, n, section_keywords);
        if (section == 0)
            return cfg_fail(p, "invalid section header: %.*s", static_cast<int>(n), t);
        // The brace may stand on a later line, and reading that line may refill the buffer, so t
        // is replaced by the new position.
        p->lex.pos = t + n;
        t = cfg_token(p);
        if (!t)
            return false;
        if (*t != '{')
            return cfg_fail(p, "expected opening brace after section name");
        p->lex.pos = t + 1;
        if (!section_defs[static_cast<size_t>(section)].parse(p))
            return false;
    }
}

const char *kind_word(const global_config_t *conf) { return conf ? "config" : "include"; }

} // namespace

const config_section_def &config_section(int section) { return section_defs[static_cast<size_t>(section)]; }

bool parse_config(FILE *stream, const char *text, global_config_t *conf, server_sections *servers,
                  int depth, config_message *errmsg)
{
    config_parse p{};
    if (stream)
        lexer_init_stream(&p.lex, stream);
    else
        lexer_init_string(&p.lex, text ? text : "");
    p.conf = conf;
    p.servers = servers;
    p.depth = depth;
    p.source_label = stream ? (conf ? "config file" : "include file") : "config string";
    bool ok = parse_sections(&p);
    // Ownership of the message passes to the caller. Success clears a message left from earlier,
    // and a failure without one leaves null, which stands for exhausted memory.
    errmsg->reset(ok ? nullptr : p.error.release());
    return ok;
}

bool read_config_file(const char *file_name, global_config_t *conf, server_sections *servers,
                      int depth, config_message *errmsg)
{
    if (!file_name)
        file_name = config_file_name;
    errmsg->reset();
    const char *why;
    FILE *f = open_text_file(file_name, &why);
    if (!f) {
        errmsg->reset(config_printf("Error: Could not open %s file %s: %s", kind_word(conf), file_name, why));
        return false;
    }
    bool ok = parse_config(f, nullptr, conf, servers, depth, errmsg);
    // The file is closed even after a failed parse, but a close error is reported only when
    // parsing succeeded, so it does not hide the parse message.
    if (fclose(f) != 0 && ok) {
        errmsg->reset(
            config_printf("Error: Could not close %s file %s: %s", kind_word(conf), file_name, strerror(errno)));
        return false;
    }
    // Looks at the whole list, so sections it held before the call count too.
    if (ok && servers && servers->empty()) {
        errmsg->reset(config_printf("Error: no server sections defined in config file %s", file_name));
        return false;
    }
    return ok;
}
