// Opening and line reading of the configuration's text files (see text_file.h).
#include "config/text_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t LINE_START = 256;

// Grows the buffer to at least need bytes by doubling; false when memory ran out.
bool grow_to(char **buffer, size_t *size, size_t need)
{
    size_t target = *size < LINE_START ? LINE_START : *size;
    while (target < need)
        target *= 2;
    if (target == *size && *buffer)
        return true;
    char *b = static_cast<char *>(realloc(*buffer, target));
    if (!b)
        return false;
    *buffer = b;
    *size = target;
    return true;
}

} // namespace

FILE *open_text_file(const char *path, const char **why)
{
    // Non-blocking so that opening a FIFO without a writer returns at once.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = TEXT_NOT_REGULAR;
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    FILE *f = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        *why = strerror(errno);
        close(fd);
    }
    return f;
}

line_read read_line(char **buffer, size_t *size, FILE *stream, size_t *length)
{
    *length = 0;
    if (!grow_to(buffer, size, LINE_START))
        return line_read::no_memory;
    size_t len = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF)
            break;
        if (c != '\n' && len == TEXT_LINE_MAX)
            return line_read::too_long;
        if (len + 2 > *size && !grow_to(buffer, size, len + 2)) // room for this character and the zero
            return line_read::no_memory;
        (*buffer)[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (ferror(stream))
        return line_read::failed;
    if (len == 0)
        return line_read::end;
    (*buffer)[len] = '\0';
    *length = len;
    return line_read::line;
}
