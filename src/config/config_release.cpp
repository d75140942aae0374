// Release of what the configuration records own: server sections and their
// lists, the server list, owned name lists and the strings of a global record.
#include <cstdlib>

#include "config/config.h"

void release_owned_pointer(unsigned char **elem)
{
    free(*elem);
    *elem = nullptr;
}

void release_name_policy(name_policy_entry *entry)
{
    free(entry->domain);
    entry->domain = nullptr;
}

void release_server_section(server_section *section)
{
    free(section->uptest_cmd);
    section->uptest_cmd = nullptr;
    free(section->query_test_name);
    section->query_test_name = nullptr;
    free(section->label);
    section->label = nullptr;
    ga_free(section->addresses);
    ga_free(section->name_policies, release_name_policy);
    ga_free(section->reject_v4);
    ga_free(section->reject_v6);
}

void release_server_list(grow_array<server_section> *list)
{
    ga_free(list, release_server_section);
}

void release_name_list(grow_array<unsigned char *> *list)
{
    ga_free(list, release_owned_pointer);
}

void release_global_config(global_config_t *conf)
{
    free(conf->cache_dir);
    conf->cache_dir = nullptr;
    free(conf->pid_file);
    conf->pid_file = nullptr;
    free(conf->scheme_file);
    conf->scheme_file = nullptr;
    release_name_list(conf->delegation_only);
    conf->delegation_only = nullptr;
}
