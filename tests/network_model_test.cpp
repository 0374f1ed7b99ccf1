// The network's pieces that need no socket: the latency and loss model pinned by a seed, the
// SURB registry and the delivery scheduler.
#include "localclient/events.hpp"
#include "localclient/latency.hpp"
#include "localclient/options.hpp"
#include "localclient/scheduler.hpp"
#include "localclient/surb_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace localclient;
using namespace std::chrono_literals;

DelayDistribution latency(std::string_view text) {
    auto parsed = parseLatency(text);
    EXPECT_TRUE(parsed.distribution) << text << ": " << parsed.error;
    return parsed.distribution.value_or(DelayDistribution{});
}

std::vector<double> delaysMs(DelayDistribution distribution, double loss, std::uint64_t seed,
                             int count, int* lost = nullptr) {
    DeliveryModel model(distribution, loss, seed);
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        // The sends of three connections on two endpoints, as a run makes them.
        MessageId const id{1 + std::uint64_t(i % 2), 1 + std::uint64_t(i % 3),
                           1 + std::uint64_t(i / 6), false};
        auto const fate = model.draw(id);
        if (fate.dropped) {
            if (lost) ++*lost;
            continue;
        }
        out.push_back(std::chrono::duration<double, std::milli>(fate.delay).count());
    }
    return out;
}

double mean(std::vector<double> const& values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

TEST(DelayDistribution, ParsesEveryFormAndNamesWhatIsWrong) {
    struct Case {
        std::string_view text;
        std::string described; // empty: refused
    };
    for (auto const& c : std::vector<Case>{
             {"fixed:100", "fixed:100"},
             {"fixed:0.25", "fixed:0.25"},
             {"uniform:5,20", "uniform:5,20"},
             {"uniform:7,7", "uniform:7,7"},
             {"exp:10", "exp:10"},
             {"exp:2.5,3", "exp:2.5,3"},
             {"exp:10,1", "exp:10"},
             {"fixed:86400000", "fixed:86400000"},
             {"fixed:1234567", "fixed:1234567"},
             {"uniform:0.1234567,2", "uniform:0.1234567,2"},
             {"fixed:86400000.1", ""},
             {"fixed", ""},
             {"fixed:", ""},
             {"fixed:-1", ""},
             {"fixed:1e3", ""},
             {"fixed:.5", ""},
             {"fixed:5.", ""},
             {"fixed:1,2", ""},
             {"uniform:5", ""},
             {"uniform:20,5", ""},
             {"exp:10,0", ""},
             {"exp:10,1001", ""},
             {"exp:10,2.5", ""},
             {"normal:10", ""},
         }) {
        auto const parsed = parseLatency(c.text);
        if (c.described.empty()) {
            EXPECT_FALSE(parsed.distribution) << c.text;
            EXPECT_NE(parsed.error, "") << c.text;
        } else {
            ASSERT_TRUE(parsed.distribution) << c.text << ": " << parsed.error;
            EXPECT_EQ(describeLatency(*parsed.distribution), c.described) << c.text;
        }
    }
}

// The draws are fixed by the seed, so these statistics hold for every run: none can be flaky.
TEST(DeliveryModel, DrawsMatchTheirDistributionsForAFixedSeed) {
    constexpr int draws = 100000;
    // exp:MEAN,HOPS is the sum of HOPS exponential delays: mean HOPS * MEAN, deviation
    // sqrt(HOPS) * MEAN.
    auto const erlang = delaysMs(latency("exp:10,4"), 0, 42, draws);
    double const m = mean(erlang);
    EXPECT_NEAR(m, 40, 40 * 0.02);
    double variance = 0;
    for (double v : erlang)
        variance += (v - m) * (v - m);
    EXPECT_NEAR(std::sqrt(variance / draws), 20, 20 * 0.03);

    EXPECT_NEAR(mean(delaysMs(latency("exp:3"), 0, 7, draws)), 3, 3 * 0.02);

    auto const uniform = delaysMs(latency("uniform:5,20"), 0, 42, draws);
    EXPECT_GE(*std::min_element(uniform.begin(), uniform.end()), 5);
    EXPECT_LE(*std::max_element(uniform.begin(), uniform.end()), 20);
    EXPECT_NEAR(mean(uniform), 12.5, 12.5 * 0.02);

    for (double v : delaysMs(latency("fixed:100"), 0, 1, 100))
        EXPECT_DOUBLE_EQ(v, 100);

    int lost = 0;
    auto const kept = delaysMs(latency("fixed:0"), 12.5, 42, draws, &lost);
    EXPECT_NEAR(lost / double(draws), 0.125, 0.125 * 0.03);
    EXPECT_EQ(kept.size() + static_cast<std::size_t>(lost), static_cast<std::size_t>(draws));

    int none = 0;
    delaysMs(latency("fixed:0"), 0, 42, 1000, &none);
    EXPECT_EQ(none, 0);
    int all = 0;
    delaysMs(latency("fixed:0"), 100, 42, 1000, &all);
    EXPECT_EQ(all, 1000);
}

TEST(DeliveryModel, TheSameSeedRepeatsTheRunAndAnotherDoesNot) {
    auto const distribution = latency("exp:10,3");
    EXPECT_EQ(delaysMs(distribution, 5, 99, 1000), delaysMs(distribution, 5, 99, 1000));
    EXPECT_NE(delaysMs(distribution, 5, 99, 1000), delaysMs(distribution, 5, 100, 1000));
}

// A message's fate depends on the seed and its id alone: drawn in any order, by any number of
// models, among any other messages, it is the same; every part of the id counts.
TEST(DeliveryModel, AMessagesFateIsAFunctionOfTheSeedAndItsIdAlone) {
    DeliveryModel const model(latency("exp:10,3"), 30, 2024);
    std::vector<MessageId> ids;
    for (std::uint64_t e = 1; e <= 3; ++e)
        for (std::uint64_t c = 1; c <= 4; ++c)
            for (std::uint64_t k = 1; k <= 20; ++k)
                for (bool reply : {false, true})
                    ids.push_back({e, c, k, reply});
    std::map<std::string, std::pair<bool, std::int64_t>> first;
    for (auto const& id : ids) {
        auto const fate = model.draw(id);
        first[id.text()] = {fate.dropped, fate.delay.count()};
    }
    std::mt19937 shuffle(7);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(ids.begin(), ids.end(), shuffle);
        DeliveryModel const again(latency("exp:10,3"), 30, 2024);
        for (auto const& id : ids) {
            auto const fate = again.draw(id);
            EXPECT_EQ(first[id.text()], std::make_pair(fate.dropped, fate.delay.count()))
                << id.text();
        }
    }
    // No two ids of the table share a fate's delay: each draws from its own stream.
    std::map<std::int64_t, std::string> byDelay;
    for (auto const& [text, fate] : first)
        if (!fate.first) {
            EXPECT_TRUE(byDelay.emplace(fate.second, text).second) << text;
        }

    struct Pair {
        MessageId a, b;
    };
    for (auto const& [a, b] : std::vector<Pair>{
             {{1, 12, 3, false}, {11, 2, 3, false}},
             {{1, 1, 7, false}, {1, 1, 7, true}},
             {{2, 1, 1, false}, {1, 2, 1, false}},
             {{1, 1, 2, false}, {1, 2, 1, false}},
         })
        EXPECT_NE(fateKey(2024, a), fateKey(2024, b)) << a.text() << " and " << b.text();
    EXPECT_NE(fateKey(1, MessageId{1, 1, 1, false}), fateKey(2, MessageId{1, 1, 1, false}));
}

// The words the fates are made of, pinned: a library upgrade or a refactoring that changed
// them would change every seeded run's fates.
TEST(DeliveryModel, TheFateWordsArePinned) {
    // Word n is splitmix64's output n + 1 for the key as its seed, as the manual says.
    EXPECT_EQ(mixWord(0, 0), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(mixWord(0, 1), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(mixWord(0, 2), 0x06c45d188009454fULL);
    EXPECT_EQ(uniformOf(0), 0.0);
    EXPECT_LT(uniformOf(~std::uint64_t{0}), 1.0);
    DeliveryModel const fixed(latency("fixed:5"), 0, 1);
    EXPECT_EQ(fixed.draw({1, 1, 1, false}).delay, 5ms);
}

TEST(DeliveryModel, NoDelayIsLongerThanADay) {
    for (double v : delaysMs(latency("exp:86400000,10"), 0, 3, 1000))
        EXPECT_LE(v, maxLatencyMs);
}

TEST(SurbRegistry, IssuesSingleUseSurbsThatRouteToTheirConnection) {
    Budget budget;
    SurbRegistry surbs(budget, 3);
    auto const a1 = surbs.issue(1);
    auto const b1 = surbs.issue(2);
    EXPECT_EQ(a1.size(), surbLength);
    EXPECT_NE(a1, b1);
    EXPECT_EQ(budget.held, 2 * surbCharge);

    EXPECT_EQ(surbs.redeem(b1), 2U);
    EXPECT_EQ(surbs.redeem(b1), std::nullopt) << "a SURB is good for one reply";
    EXPECT_EQ(surbs.redeem(a1.substr(0, 16)), std::nullopt);
    EXPECT_EQ(surbs.redeem(a1 + "x"), std::nullopt);
    EXPECT_EQ(surbs.redeem(std::string(surbLength, '\0')), std::nullopt);
    EXPECT_EQ(budget.held, surbCharge);

    // Past the cap a connection's oldest SURB goes; the others' stay.
    auto const a2 = surbs.issue(1);
    auto const a3 = surbs.issue(1);
    auto const a4 = surbs.issue(1);
    auto const b2 = surbs.issue(2);
    EXPECT_EQ(surbs.routingTo(1), 3U);
    EXPECT_EQ(surbs.redeem(a1), std::nullopt);
    EXPECT_EQ(surbs.redeem(a3), 1U);
    // Redeeming from the middle keeps the age order: the next eviction takes a2.
    auto const a5 = surbs.issue(1);
    auto const a6 = surbs.issue(1);
    EXPECT_EQ(surbs.redeem(a2), std::nullopt);
    EXPECT_EQ(surbs.redeem(a4), 1U);

    // A connection that closes takes its SURBs with it, and their charge.
    surbs.forget(1);
    EXPECT_EQ(surbs.redeem(a5), std::nullopt);
    EXPECT_EQ(surbs.redeem(a6), std::nullopt);
    EXPECT_EQ(surbs.size(), 1U);
    EXPECT_EQ(budget.held, surbCharge);
    EXPECT_EQ(surbs.redeem(b2), 2U);
    EXPECT_EQ(budget.held, 0U);
}

Delivery to(std::optional<ConnectionId> connection, std::string tag) {
    Delivery d;
    d.connection = connection;
    d.message.head = std::move(tag);
    return d;
}

TEST(DeliveryScheduler, HandsOverInDeliveryTimeOrderAndCancelsWhatItIsAskedTo) {
    boost::asio::io_context ioc;
    std::vector<std::string> got;
    RealClock clock(ioc);
    DeliveryScheduler scheduler(clock, [&](Delivery&& d) { got.push_back(d.message.head); });
    scheduler.schedule(60ms, to(1, "late"));
    scheduler.schedule(20ms, to(1, "early"));
    scheduler.schedule(40ms, to(std::nullopt, "for an endpoint"));
    scheduler.schedule(40ms, to(2, "for 2"));
    scheduler.schedule(30ms, to(2, "for 2, first"));
    scheduler.schedule(10ms, to(3, "for 3"));
    std::vector<std::string> cancelled;
    auto const tell = [&](Delivery const& d, DeliveryScheduler::Time) {
        cancelled.push_back(d.message.head);
    };
    scheduler.cancelFor(2, tell);
    EXPECT_EQ(cancelled, (std::vector<std::string>{"for 2, first", "for 2"}));
    scheduler.cancelFor(2, tell);
    EXPECT_EQ(cancelled.size(), 2U) << "cancelled once";
    EXPECT_EQ(scheduler.pending(), 4U);
    ioc.run_for(2s);
    EXPECT_EQ(got, (std::vector<std::string>{"for 3", "early", "for an endpoint", "late"}));
    EXPECT_EQ(scheduler.pending(), 0U);

    // Cancelling everything stops the timer: the event loop has nothing left to wait for.
    got.clear();
    scheduler.schedule(std::chrono::hours(24), to(1, "tomorrow"));
    scheduler.schedule(std::chrono::hours(1), to(std::nullopt, "in an hour"));
    cancelled.clear();
    std::vector<DeliveryScheduler::Time> dueIn;
    auto const now = clock.now();
    scheduler.cancelAll([&](Delivery const& d, DeliveryScheduler::Time due) {
        cancelled.push_back(d.message.head);
        dueIn.push_back(due - now);
    });
    EXPECT_EQ(cancelled, (std::vector<std::string>{"in an hour", "tomorrow"}));
    ASSERT_EQ(dueIn.size(), 2U);
    EXPECT_GT(dueIn[1], std::chrono::hours(23));
    // Running what is ready (the cancelled wait's handler) leaves the loop out of work, so
    // stopped: a timer still armed for the hour or the day would keep it going.
    ioc.restart();
    ioc.poll();
    EXPECT_TRUE(ioc.stopped()) << "the event loop still has a wait to run";
    EXPECT_TRUE(got.empty());
}

// Under the manual clock: what is due at one time goes in the order of its ids, whatever the
// order it was scheduled in; the clock stands at each due time as it is handed over; held, an
// advance hands nothing over, and the release hands over what came due with the time it waited.
TEST(DeliveryScheduler, OnTheManualClockTiesGoByIdAndHeldOnesWaitForTheRelease) {
    ManualClock clock;
    std::vector<std::string> got;
    DeliveryScheduler scheduler(clock, [&](Delivery&& d) {
        got.push_back(d.id.text() + "@" + std::to_string(clock.now().count() / 1000000) + "+" +
                      std::to_string(d.delay.count() / 1000000));
    });
    // As the network schedules it: with the delay drawn for it.
    auto const schedule = [&](std::chrono::milliseconds delay, MessageId id) {
        Delivery d;
        d.id = id;
        d.delay = delay;
        scheduler.schedule(delay, std::move(d));
    };
    schedule(20ms, {1, 2, 1, true});
    schedule(20ms, {1, 2, 1, false});
    schedule(20ms, {1, 1, 10, false});
    schedule(20ms, {1, 1, 9, false});
    schedule(5ms, {2, 1, 1, false});
    clock.advanceTo(std::chrono::milliseconds(4));
    EXPECT_TRUE(got.empty());
    clock.advanceTo(std::chrono::milliseconds(30));
    EXPECT_EQ(got, (std::vector<std::string>{"2.1.1@5+5", "1.1.9@20+20", "1.1.10@20+20",
                                             "1.2.1@20+20", "1.2.1r@20+20"}));
    EXPECT_EQ(clock.now(), std::chrono::milliseconds(30));

    got.clear();
    schedule(10ms, {1, 3, 2, false}); // due at 40
    schedule(10ms, {1, 3, 1, false});
    schedule(50ms, {1, 3, 3, false}); // due at 80
    scheduler.setHeld(true);
    clock.advanceTo(std::chrono::milliseconds(60));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(scheduler.deliverNow({1, 3, 3, false}));
    EXPECT_FALSE(scheduler.deliverNow({1, 3, 3, false})) << "handed over once";
    scheduler.setHeld(false);
    EXPECT_EQ(got, (std::vector<std::string>{"1.3.3@60+30", "1.3.1@60+30", "1.3.2@60+30"}));
    EXPECT_EQ(scheduler.pending(), 0U);
}

// A delivery is found by its id whatever happened to the others and to it: after cancels for a
// connection and of everything, among copies that share its id (the first due goes first),
// held and released, handed over on time, and scheduled anew, from a handover too.
TEST(DeliveryScheduler, FindsADeliveryByItsIdThroughEveryChangeToTheQueue) {
    ManualClock clock;
    std::vector<std::string> got;
    std::function<void(Delivery const&)> onHandover;
    DeliveryScheduler scheduler(clock, [&](Delivery&& d) {
        got.push_back(d.message.head);
        if (onHandover) onHandover(d);
    });
    auto const schedule = [&](std::chrono::milliseconds delay, MessageId id,
                              std::optional<ConnectionId> connection, std::string tag) {
        Delivery d = to(connection, std::move(tag));
        d.id = id;
        scheduler.schedule(delay, std::move(d));
    };
    MessageId const a{1, 1, 1, false}, b{1, 1, 2, false}, c{1, 2, 1, false}, d{2, 1, 1, false},
        e{1, 3, 1, false}, eReply{1, 3, 1, true};
    schedule(10ms, a, 1, "a");
    schedule(20ms, b, 1, "b");
    schedule(30ms, c, 2, "c");
    schedule(40ms, d, std::nullopt, "d");
    schedule(50ms, e, 3, "e, due last");
    schedule(15ms, e, 3, "e, due first");
    schedule(12ms, eReply, 3, "e's reply");
    scheduler.setHeld(true);
    clock.advanceTo(std::chrono::milliseconds(25));
    scheduler.cancelFor(1);

    struct Step {
        MessageId id;
        bool found;
        std::string what; // the reason it is or is not found
    };
    Step const steps[] = {
        {a, false, "cancelled with its connection"},  {b, false, "cancelled with its connection"},
        {e, true, "the first due of two copies"},     {e, true, "the other copy"},
        {e, false, "both copies handed over"},        {eReply, true, "a reply is not its message"},
        {d, true, "held, bound for an endpoint"},     {d, false, "handed over once"},
        {{9, 9, 9, false}, false, "never scheduled"},
    };
    for (auto const& step : steps)
        EXPECT_EQ(scheduler.deliverNow(step.id), step.found) << step.id.text() << ": " << step.what;
    EXPECT_EQ(got, (std::vector<std::string>{"e, due first", "e, due last", "e's reply", "d"}));
    EXPECT_EQ(scheduler.pending(), 1U) << "c is left";

    // Scheduled anew under an id that was cancelled; released, what is due goes on time and is
    // found no more.
    got.clear();
    clock.advanceTo(std::chrono::milliseconds(35));
    EXPECT_TRUE(got.empty()) << "held";
    schedule(30ms, a, 1, "a again"); // due at 65
    scheduler.setHeld(false);
    EXPECT_EQ(got, (std::vector<std::string>{"c"})) << "c came due while held";
    EXPECT_FALSE(scheduler.deliverNow(c));
    clock.advanceTo(std::chrono::milliseconds(70));
    EXPECT_EQ(got, (std::vector<std::string>{"c", "a again"}));
    EXPECT_FALSE(scheduler.deliverNow(a));

    // A handover that schedules the same id again: the new one is found, the old one is not.
    got.clear();
    schedule(1000ms, b, 1, "b, once");
    onHandover = [&](Delivery const& was) {
        if (was.message.head == "b, once") schedule(1000ms, b, 1, "b, twice");
    };
    EXPECT_TRUE(scheduler.deliverNow(b));
    EXPECT_TRUE(scheduler.deliverNow(b));
    EXPECT_FALSE(scheduler.deliverNow(b));
    EXPECT_EQ(got, (std::vector<std::string>{"b, once", "b, twice"}));

    // Everything cancelled: nothing is found, then what is scheduled after it is.
    schedule(10ms, c, 2, "c again");
    schedule(10ms, d, std::nullopt, "d again");
    scheduler.cancelAll();
    EXPECT_FALSE(scheduler.deliverNow(c));
    EXPECT_FALSE(scheduler.deliverNow(d));
    got.clear();
    schedule(10ms, c, 2, "c, after the cancel");
    EXPECT_TRUE(scheduler.deliverNow(c));
    EXPECT_EQ(got, (std::vector<std::string>{"c, after the cancel"}));
    EXPECT_EQ(scheduler.pending(), 0U);
}

} // namespace
