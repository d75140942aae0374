// The cache's merge of the local entries the configuration defines: start-up
// points local_entry_sink at it before the configuration is read.
#pragma once

#include "config/local_records.h"

[[nodiscard]] local_merge cache_merge_local(const local_entry &entry);
