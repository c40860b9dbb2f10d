/*
 * Checks the shared activity indicator manager in two phases. While it is disabled, the count and
 * the visibility derived from it move but the indicator stays off; once enabled, requests to a
 * loopback server drive the count. Observers record the changes, and the main run loop is turned
 * so that delayed changes can happen. Both phases use the same manager, so the first one undoes
 * its increment and removes its observer before the second starts.
 */
#include "netkit/NKNetworkActivityIndicatorManager.h"
#include "NKTestSupport.h"

namespace nk_network_activity_indicator_manager_test_cpp {

using namespace platform;
using knot_test::LoopbackServer;
using nk_test::runUntil;

TEST(NKNetworkActivityIndicatorManager, CountsOperationsAndShowsTheIndicatorWithoutFlicker) {
    auto* m = NKNetworkActivityIndicatorManager::sharedManager();
    EXPECT_EQ(m, NKNetworkActivityIndicatorManager::sharedManager());
    EXPECT_FALSE(m->isEnabled());

    // A finish without a start leaves the count at 0.
    m->decrementActivityCount();
    EXPECT_EQ(m->activityCount(), 0);

    // Disabled: the count moves, the indicator does not.
    std::vector<std::string> visibility;
    ObserverToken t = m->addObserver("isNetworkActivityIndicatorVisible", [&](const std::string& k, KeyValueChange c) {
        if (c == KeyValueChange::After) visibility.push_back(k);
    });
    m->incrementActivityCount();
    EXPECT_TRUE(m->isNetworkActivityIndicatorVisible());
    EXPECT_EQ(visibility.size(), 1u);
    // The predicate never holds, so the run loop turns for the full 0.3 s, which gives a delayed
    // change of the indicator time to happen before the check.
    RunLoop::current()->runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(m->isIndicatorShown());
    m->decrementActivityCount();
    m->removeObserver(t);

    knot_test::Gate gate;
    LoopbackServer server;
    server.http().Get("/a",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("a", "text/plain"); });
    server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("slow", "text/plain");
    });
    server.start();
    m->setEnabled(true);
    int shown = 0, hidden = 0;
    // Before changes are skipped because the block reads the flag back from the manager, which has
    // its new value only after the change.
    ObserverToken s = m->addObserver("indicatorShown", [&](const std::string&, KeyValueChange c) {
        if (c != KeyValueChange::After) return;
        (m->isIndicatorShown() ? shown : hidden)++;
    });
    LogCapture log;
    // A request that ends while another is under way: the indicator stays
    // on throughout and goes off once, 0.17 s after the last one ended.
    Ref<NKHTTPRequestOperation> slow = nk_test::operation(nk_test::request(server.url("/slow")));
    slow->start();
    ASSERT_TRUE(runUntil([&] { return m->activityCount() == 1 && shown == 1; }));
    Ref<NKHTTPRequestOperation> quick = nk_test::operation(nk_test::request(server.url("/a")));
    quick->start();
    // A count back at 1 shows that the quick request has been taken off while the gate still holds
    // the slow one.
    ASSERT_TRUE(runUntil([&] { return quick->isFinished() && m->activityCount() == 1; }));
    RunLoop::current()->runUntil([] { return false; }, 0.3);
    EXPECT_EQ(hidden, 0);
    gate.open();
    ASSERT_TRUE(runUntil([&] { return slow->isFinished() && hidden == 1; }));
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(m->activityCount(), 0);
    EXPECT_TRUE(log.contains("Network activity indicator shown"));
    EXPECT_TRUE(log.contains("Network activity indicator hidden"));
    m->removeObserver(s);
    m->setEnabled(false);
    server.stop();
}

}  // namespace nk_network_activity_indicator_manager_test_cpp
