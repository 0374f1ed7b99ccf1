// A Steering that plays a network of two endpoints (connections 1 on endpoint 1, 2 and 3 on
// endpoint 2, message 1.1.1 on its way) and records every call that would change it, for tests
// and the fuzz target of the control API.
#pragma once

#include "localclient/steering.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class FakeSteering : public localclient::Steering {
public:
    using Done = localclient::Done;
    using Refusal = localclient::Refusal;
    template <class T> using Outcome = localclient::Outcome<T>;

    bool manualClock = false;
    // What it has in flight, set from any thread: a change wakes the waits for quiet, as the
    // network's own changes do.
    class InFlightNow {
    public:
        explicit InFlightNow(FakeSteering& owner) : owner_(owner) {}
        InFlightNow& operator=(std::size_t count) {
            count_ = count;
            owner_.wake();
            return *this;
        }
        operator std::size_t() const { return count_.load(); }

    private:
        FakeSteering& owner_;
        std::atomic<std::size_t> count_{0};
    };
    InFlightNow inFlightNow{*this};
    // How often inFlight() was asked.
    mutable std::atomic<std::size_t> inFlightAsked{0};

    // The calls that change the network, in order: "setModel exp:20,3 5", "hold", ...
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    localclient::NetworkView network() const override {
        localclient::NetworkView view;
        view.manualClock = manualClock;
        view.nowMs = manualClock ? 250 : 1234.5;
        view.model = model_;
        view.held = held_;
        view.pending = 1;
        view.endpoints = {
            {1, "ws://127.0.0.1:7001", std::string(96, '\x01'), up_[0], {1}, endpointFaults_[0]},
            {2,
             "ws://127.0.0.1:7002",
             std::string(96, '\x02'),
             up_[1],
             {2, 3},
             endpointFaults_[1]}};
        localclient::LinkView link;
        link.from = 1;
        link.to = 2;
        link.settings.loss = 5;
        view.links = {link};
        if (!connectionFaults_.empty()) view.connectionFaults = {{2, connectionFaults_}};
        view.names = {{3, "alice"}};
        return view;
    }
    Outcome<localclient::ModelView>
    setModel(std::optional<localclient::DelayDistribution> const& latency,
             std::optional<localclient::LossPercent> loss) override {
        record("setModel " + described(latency) + " " + percent(loss));
        if (latency) model_.latency = localclient::describeLatency(*latency);
        if (loss) model_.loss = loss->value();
        return model_;
    }
    Outcome<localclient::LinkView> setLink(std::size_t from, std::size_t to,
                                           localclient::LinkChange const& change) override {
        if (auto no = noEndpoint(from, to)) return *no;
        record("setLink " + std::to_string(from) + " " + std::to_string(to) + " " +
               described(change.latency) + " " + percent(change.loss) + " " +
               (change.down ? (*change.down ? "down" : "up") : "-"));
        localclient::LinkView view{from, to, {}};
        if (change.latency) view.settings.latency = localclient::describeLatency(*change.latency);
        if (change.loss) view.settings.loss = change.loss->value();
        view.settings.down = change.down;
        return view;
    }
    Outcome<Done> clearLink(std::size_t from, std::size_t to) override {
        if (auto no = noEndpoint(from, to)) return *no;
        record("clearLink " + std::to_string(from) + " " + std::to_string(to));
        return Done{};
    }
    Outcome<Done> setEndpointUp(std::size_t endpoint, bool up) override {
        if (auto no = noEndpoint(endpoint, endpoint)) return *no;
        if (up_[endpoint - 1] == up)
            return Refusal{409, "endpoint " + std::to_string(endpoint) + " is already " +
                                    (up ? "up" : "down")};
        up_[endpoint - 1] = up;
        record("endpoint " + std::to_string(endpoint) + (up ? " up" : " down"));
        return Done{};
    }
    Outcome<Done> closeConnection(localclient::ConnectionId connection, std::uint16_t code,
                                  std::string const& reason) override {
        if (connection < 1 || connection > 3)
            return Refusal{404, "no connection " + std::to_string(connection) + " is open"};
        record("close " + std::to_string(connection) + " " + std::to_string(code) + " " + reason);
        return Done{};
    }
    Outcome<Done> resetConnection(localclient::ConnectionId connection) override {
        if (connection < 1 || connection > 3)
            return Refusal{404, "no connection " + std::to_string(connection) + " is open"};
        record("reset " + std::to_string(connection));
        return Done{};
    }
    Outcome<Done> setEndpointFaults(std::size_t endpoint, localclient::FaultSet faults) override {
        if (auto no = noEndpoint(endpoint, endpoint)) return *no;
        endpointFaults_[endpoint - 1] = localclient::givenFaults(faults);
        record("endpointFaults " + std::to_string(endpoint) + joined(faults));
        return Done{};
    }
    // Connection 2 keeps its faults for GET /network; 1 and 3 only record the call.
    Outcome<Done> setConnectionFaults(localclient::ConnectionId connection,
                                      localclient::FaultSet faults) override {
        if (connection < 1 || connection > 3)
            return Refusal{404, "no connection " + std::to_string(connection) + " is open"};
        if (connection == 2) connectionFaults_ = localclient::givenFaults(faults);
        record("connectionFaults " + std::to_string(connection) + joined(faults));
        return Done{};
    }
    std::vector<localclient::DeliveryView> deliveries() const override {
        return {{"1.1.1", 1, 2, 12.5, false}, {"2.2.1r", 2, 1, -0.25, true}};
    }
    Outcome<Done> setHeld(bool held) override {
        held_ = held;
        record(held ? "hold" : "release");
        return Done{};
    }
    Outcome<std::string> deliver(std::string_view id) override {
        if (id != "1.1.1") return Refusal{404, "no message " + std::string(id) + " on its way"};
        record("deliver " + std::string(id));
        return std::string(id);
    }
    Outcome<localclient::Advanced> advance(std::chrono::milliseconds by) override {
        if (!manualClock) return Refusal{409, "the clock is real: only --clock manual moves"};
        record("advance " + std::to_string(by.count()));
        return localclient::Advanced{250.0 + static_cast<double>(by.count()), {"1.1.1"}, {}};
    }
    std::size_t inFlight() const override {
        ++inFlightAsked;
        return inFlightNow;
    }
    void whenInFlightMayFall(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

private:
    std::optional<Refusal> noEndpoint(std::size_t a, std::size_t b) const {
        for (auto const k : {a, b})
            if (k < 1 || k > 2)
                return Refusal{404, "no endpoint " + std::to_string(k) + " (1 to 2)"};
        return std::nullopt;
    }
    static std::string joined(localclient::FaultSet const& faults) {
        std::string out;
        for (auto const& given : localclient::givenFaults(faults))
            out += " " + given;
        return out;
    }
    static std::string described(std::optional<localclient::DelayDistribution> const& latency) {
        return latency ? localclient::describeLatency(*latency) : "-";
    }
    static std::string percent(std::optional<localclient::LossPercent> loss) {
        return loss ? std::to_string(loss->value()) : "-";
    }
    void wake() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            wake = wake_;
        }
        if (wake) wake();
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    localclient::ModelView model_{"fixed:0", 0, 7};
    bool held_ = false;
    bool up_[2] = {true, true};
    std::vector<std::string> endpointFaults_[2];
    std::vector<std::string> connectionFaults_;
    std::function<void()> wake_;
};

} // namespace testing_support
