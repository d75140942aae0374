// Where the disk cache file lives.
#include "cache/cache_file.h"

#include <cstdio>
#include <cstdlib>

#include "build_settings.h"
#include "config/config.h"

// Formats the path into a newly allocated buffer that the caller owns.
unique_malloc<char> cache_file_path()
{
    const char *dir = cfg().cache_dir ? cfg().cache_dir->c_str() : RILVO_BUILD_CACHE_DIR;
    char *path = nullptr;
    // A failed asprintf can leave path undefined, so its result, not path, decides on null.
    return unique_malloc<char>(asprintf(&path, "%s%s", dir, CACHE_FILE_NAME) < 0 ? nullptr : path);
}
