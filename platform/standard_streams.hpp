// The standard streams, descriptors 0, 1 and 2.
#pragma once

namespace platform {

// Opens /dev/null onto each of the three standard descriptors that is closed, so that no
// socket or file opened later takes its number: what is written to a stream that was closed
// then goes nowhere rather than into that socket or file. Call first thing in main.
void openClosedStandardStreams();

} // namespace platform
