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
bool grow_to(line_buffer &buffer, size_t need)
{
    size_t target = buffer.size < LINE_START ? LINE_START : buffer.size;
    while (target < need)
        target *= 2;
    if (target == buffer.size && buffer.text)
        return true;
    if (!realloc_owned(buffer.text, target))
        return false;
    buffer.size = target;
    return true;
}

} // namespace

FILE *open_text_file(const char *path, const char **why)
{
    // Non-blocking so that opening a FIFO without a writer returns at once.
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *why = strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = TEXT_NOT_REGULAR;
        return nullptr;
    }
    int flags = fcntl(fd.get(), F_GETFL);
    FILE *f = flags >= 0 && fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd.get(), "r") : nullptr;
    if (!f) {
        *why = strerror(errno);
        return nullptr;
    }
    (void)fd.release(); // the stream owns it now
    return f;
}

line_read read_line(line_buffer &buffer, FILE *stream, size_t *length)
{
    *length = 0;
    if (!grow_to(buffer, LINE_START))
        return line_read::no_memory;
    size_t len = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF)
            break;
        if (c != '\n' && len == TEXT_LINE_MAX)
            return line_read::too_long;
        if (len + 2 > buffer.size && !grow_to(buffer, len + 2)) // room for this character and the zero
            return line_read::no_memory;
        buffer.text.get()[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (ferror(stream))
        return line_read::failed;
    if (len == 0)
        return line_read::end;
    buffer.text.get()[len] = '\0';
    *length = len;
    return line_read::line;
}
