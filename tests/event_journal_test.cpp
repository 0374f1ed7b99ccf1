// The events as the control server streams them: from any line on, forgotten past the budget
// with a gap said, and a reader woken when a line comes.
#include "localclient/event_journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace localclient {
namespace {

std::string line(int n) {
    return "{\"t\":0.000001,\"event\":\"ready\",\"endpoints\":" + std::to_string(n) + "}";
}

TEST(EventJournal, StreamsTheLinesFromAnyIndexAsServerSentEvents) {
    EventJournal journal;
    for (int n = 1; n <= 3; ++n)
        journal.append(line(n) + "\n");
    struct Case {
        std::uint64_t from;
        std::string expected;
        std::uint64_t next;
    };
    for (auto const& c : {Case{0, "id: 1\ndata: " + line(1) + "\n\nid: 2\ndata: " + line(2) +
                                      "\n\nid: 3\ndata: " + line(3) + "\n\n",
                               3},
                          Case{2, "id: 3\ndata: " + line(3) + "\n\n", 3}, Case{3, "", 3},
                          Case{9, "", 3}}) {
        std::string out;
        EXPECT_EQ(journal.read(c.from, 1 << 20, out), c.next) << c.from;
        EXPECT_EQ(out, c.expected) << c.from;
    }
    // A small budget: whole events, at least one, as many as fill it.
    std::string out;
    EXPECT_EQ(journal.read(0, 1, out), 1u);
    EXPECT_EQ(journal.read(1, 1, out), 2u);
    EXPECT_EQ(out, "id: 1\ndata: " + line(1) + "\n\nid: 2\ndata: " + line(2) + "\n\n");
}

TEST(EventJournal, ForgetsTheOldestPastItsBudgetAndSaysSo) {
    EventJournal journal(3 * (line(10).size() + sizeof(std::string)));
    for (int n = 10; n < 20; ++n) // lines of one length
        journal.append(line(n));
    EXPECT_EQ(journal.first(), 7u);
    EXPECT_EQ(journal.end(), 10u);
    std::string out;
    EXPECT_EQ(journal.read(2, 1 << 20, out), 10u);
    EXPECT_EQ(out.substr(0, out.find("\n\n") + 2), "event: gap\ndata: {\"from\":2,\"first\":7}\n\n");
    EXPECT_NE(out.find("id: 8\ndata: " + line(17) + "\n\n"), std::string::npos);
}

TEST(EventJournal, WakesAReaderOnceWhenTheNextLineComes) {
    EventJournal journal;
    journal.append(line(1));
    int woken = 0;
    journal.wakeAfter(0, [&] { ++woken; }); // a line is there already: at once
    EXPECT_EQ(woken, 1);
    journal.wakeAfter(1, [&] { ++woken; });
    auto const dropped = journal.wakeAfter(1, [&] { woken += 100; });
    journal.forget(dropped);
    EXPECT_EQ(woken, 1);
    std::thread writer([&] { journal.append(line(2)); });
    writer.join();
    journal.append(line(3));
    EXPECT_EQ(woken, 2);
}

} // namespace
} // namespace localclient
