#include "app/core/notifications/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/manual_executor.h"

namespace vorlane {
namespace {

class NotificationCenterTest : public ::testing::Test {
 protected:
  NotificationCenter center;
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
};

TEST_F(NotificationCenterTest, DeliversOnTheObserversExecutorNotOnThePostingCall) {
  std::vector<std::string> received;
  auto subscription = center.observe(
      notifications::kUserProfileStoreDidChange, main, [&](const Notification& notification) {
        EXPECT_TRUE(main->isCurrent());
        received.push_back(notification.name + ":" +
                           std::any_cast<std::string>(notification.object));
      });

  center.post(notifications::kUserProfileStoreDidChange, std::string("first"));
  center.post(notifications::kUserProfileStoreDidChange, std::string("second"));
  EXPECT_TRUE(received.empty());

  main->runUntilIdle();
  EXPECT_EQ(received, (std::vector<std::string>{"UserProfileStoreDidChange:first",
                                                "UserProfileStoreDidChange:second"}));
}

TEST_F(NotificationCenterTest, EachObserverRunsOnItsOwnExecutorAndOnlyForItsName) {
  auto other = std::make_shared<ManualExecutor>(std::make_shared<FakeClock>(), "other");
  int profileOnMain = 0;
  int profileOnOther = 0;
  int sessionEnded = 0;
  auto a = center.observe(notifications::kUserProfileStoreDidChange, main,
                          [&](const Notification&) { ++profileOnMain; });
  auto b = center.observe(notifications::kUserProfileStoreDidChange, other,
                          [&](const Notification&) { ++profileOnOther; });
  auto c = center.observe(notifications::kGatewaySessionEnded, main,
                          [&](const Notification& notification) {
                            EXPECT_FALSE(notification.object.has_value());
                            ++sessionEnded;
                          });

  center.post(notifications::kUserProfileStoreDidChange);
  EXPECT_EQ(main->runUntilIdle(), 1u);
  EXPECT_EQ(profileOnMain, 1);
  EXPECT_EQ(profileOnOther, 0);
  EXPECT_EQ(sessionEnded, 0);

  EXPECT_EQ(other->runUntilIdle(), 1u);
  EXPECT_EQ(profileOnOther, 1);

  center.post(notifications::kGatewaySessionEnded);
  main->runUntilIdle();
  other->runUntilIdle();
  EXPECT_EQ(sessionEnded, 1);
  EXPECT_EQ(profileOnMain, 1);
  EXPECT_EQ(profileOnOther, 1);
}

TEST_F(NotificationCenterTest, RemovedObserverGetsNothingEvenWhenAlreadyQueued) {
  int calls = 0;
  auto subscription = center.observe(notifications::kGatewaySessionEnded, main,
                                     [&](const Notification&) { ++calls; });
  center.post(notifications::kGatewaySessionEnded);
  subscription.reset();
  EXPECT_FALSE(subscription.isActive());
  center.post(notifications::kGatewaySessionEnded);
  main->runUntilIdle();
  EXPECT_EQ(calls, 0);

  {
    auto scoped = center.observe(notifications::kGatewaySessionEnded, main,
                                 [&](const Notification&) { ++calls; });
    EXPECT_TRUE(scoped.isActive());
  }
  center.post(notifications::kGatewaySessionEnded);
  main->runUntilIdle();
  EXPECT_EQ(calls, 0);
}

TEST_F(NotificationCenterTest, ObserverMayRemoveItselfWhileBeingNotified) {
  int calls = 0;
  NotificationCenter::Subscription subscription;
  subscription =
      center.observe(notifications::kGatewaySessionEnded, main, [&](const Notification&) {
        ++calls;
        subscription.reset();
      });
  center.post(notifications::kGatewaySessionEnded);
  center.post(notifications::kGatewaySessionEnded);
  main->runUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, MovedSubscriptionKeepsTheObserver) {
  int calls = 0;
  NotificationCenter::Subscription kept;
  {
    auto original = center.observe(notifications::kGatewaySessionEnded, main,
                                   [&](const Notification&) { ++calls; });
    kept = std::move(original);
  }
  center.post(notifications::kGatewaySessionEnded);
  main->runUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, PostsFromOtherThreadsArriveOnTheObserversExecutor) {
  constexpr int kThreads = 4;
  constexpr int kPostsPerThread = 50;
  int received = 0;
  auto subscription =
      center.observe(notifications::kUserProfileStoreDidChange, main, [&](const Notification&) {
        EXPECT_TRUE(main->isCurrent());
        ++received;
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPostsPerThread; ++i) {
        center.post(notifications::kUserProfileStoreDidChange);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  main->runUntilIdle();
  EXPECT_EQ(received, kThreads * kPostsPerThread);
}

TEST_F(NotificationCenterTest, SubscriptionOutlivingItsCentreIsHarmless) {
  int calls = 0;
  NotificationCenter::Subscription subscription;
  {
    NotificationCenter shortLived;
    subscription = shortLived.observe(notifications::kGatewaySessionEnded, main,
                                      [&](const Notification&) { ++calls; });
    shortLived.post(notifications::kGatewaySessionEnded);
  }
  // The centre's end deactivates its observers, so the queued delivery is dropped too.
  main->runUntilIdle();
  subscription.reset();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vorlane
