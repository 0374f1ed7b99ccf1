// The connections with messages queued and not yet written. A connection joins it when a
// message joins its queue; all of them are flushed together when a reading loop pauses or a
// delivery that came due has been handed over, so that what a burst of requests sends to many
// connections costs one write each, not one per message.
#pragma once

#include "localclient/recipient.hpp"

#include <memory>
#include <vector>

namespace localclient {

class FlushQueue {
public:
    void later(std::shared_ptr<Recipient> recipient) { waiting_.push_back(std::move(recipient)); }

    // Flushes every connection waiting, those that join during it too.
    void flush() {
        if (flushing_) return; // a flush that ends a connection: the loop below takes the rest
        flushing_ = true;
        while (!waiting_.empty()) {
            taken_.swap(waiting_);
            for (auto& recipient : taken_)
                recipient->flush();
            taken_.clear();
        }
        flushing_ = false;
    }

private:
    std::vector<std::shared_ptr<Recipient>> waiting_;
    std::vector<std::shared_ptr<Recipient>> taken_; // kept, so that flushing allocates nothing
    bool flushing_ = false;
};

} // namespace localclient
