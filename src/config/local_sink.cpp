// Where the local entries the configuration defines go.
#include "config/local_records.h"

local_merge (*local_entry_sink)(const local_entry &entry) = nullptr;

local_merge local_entry_done(const local_entry &entry)
{
    return local_entry_sink ? local_entry_sink(entry) : local_merge::ok;
}
