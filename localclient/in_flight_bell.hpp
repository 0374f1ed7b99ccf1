// What tells the waits for quiet (GET /quiet) that what is in flight may have fallen: the
// network rings it where that happens (a write done, a reading loop that pauses, a connection
// gone, a delivery dropped), and the one listener, while somebody waits, takes note and looks
// once the event loop is free; nobody polls. With nobody listening, a ring costs one test.
#pragma once

#include <functional>
#include <utility>

namespace localclient {

class InFlightBell {
public:
    void ring() const {
        if (listener_) listener_();
    }
    // In place of the one before; an empty function: none.
    void listen(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    std::function<void()> listener_;
};

} // namespace localclient
