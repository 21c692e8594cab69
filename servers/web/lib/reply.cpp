/*
 * Builds refusals: a status with a sentence wrapped by error_json, and a table from errno values
 * to both. Errors that share a remedy share an answer.
 */
#include "reply.hpp"

#include "json.hpp"
#include "messages.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>

namespace qg::web {

Reply refusal(unsigned status, std::string_view text)
{
    return Reply{status, error_json(text)};
}

Reply refusal_for(int error)
{
    switch (error) {
    case ENOENT:
        return refusal(MHD_HTTP_NOT_FOUND, text::kNoSuchEntry);
    // A path that goes through a file, as "/book.epub/x" may, answers 404 like a missing folder.
    case ENOTDIR:
        return refusal(MHD_HTTP_NOT_FOUND, text::kNoSuchFolder);
    case EEXIST:
        return refusal(MHD_HTTP_CONFLICT, text::kExists);
    case ENOTEMPTY:
        return refusal(MHD_HTTP_CONFLICT, text::kNotEmpty);
    case ENOSPC:
    case EDQUOT:
        return refusal(MHD_HTTP_INSUFFICIENT_STORAGE, text::kStorageFull);
    case EACCES:
    case EPERM:
    case EROFS:
        return refusal(MHD_HTTP_FORBIDDEN, text::kNotAllowed);
    case ENAMETOOLONG:
        return refusal(MHD_HTTP_BAD_REQUEST, text::kNameTooLong);
    // Other errors show the system's own wording; snprintf cuts the line at 255 characters.
    default: {
        char line[256];
        std::snprintf(line, sizeof line, text::kFailed, std::strerror(error));
        return refusal(MHD_HTTP_INTERNAL_SERVER_ERROR, line);
    }
    }
}

}  // namespace qg::web
