// The run viewer's page (viewer/: index.html, viewer.js, layout.js), compiled into the program:
// the control server serves it, so that nothing is installed beside localclient. The source
// that holds the files is written at build time from viewer/ (localclient/embed_viewer.cmake).
#pragma once

#include <string_view>

namespace localclient {

struct ViewerFile {
    std::string_view path;        // "/", "/viewer.js", "/layout.js"
    std::string_view contentType; // "text/html; charset=utf-8", ...
    std::string_view body;
};

// The file served at `path` (the target without its query), or nullptr.
ViewerFile const* viewerFile(std::string_view path);

} // namespace localclient
