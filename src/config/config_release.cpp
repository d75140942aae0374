// Release of what the configuration records own: server sections and their
// lists, and the server list.
#include <cstdlib>

#include "config/config.h"

namespace {

template <class T> void free_owned(T *&pointer)
{
    free(pointer);
    pointer = nullptr;
}

} // namespace

void release_name_policy(name_policy_entry *entry)
{
    free_owned(entry->domain);
}

void release_server_section(server_section *section)
{
    free_owned(section->uptest_cmd);
    free_owned(section->query_test_name);
    free_owned(section->label);
    ga_free(section->addresses);
    ga_free(section->name_policies, release_name_policy);
    ga_free(section->reject_v4);
    ga_free(section->reject_v6);
}

void release_server_list(grow_array<server_section> *list)
{
    ga_free(list, release_server_section);
}
