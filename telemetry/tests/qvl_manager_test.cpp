// Session manager initialization: collectors without an interface object are
// disabled, and an unexpected failure leaves no collector half set up.
#include "qvl_manager.h"

#include <gtest/gtest.h>

#include "fake_collector.h"

namespace {

using qvtest::FakeCollector;

class NullCollectorFactory : public qv::core::CollectorFactory {
public:
    explicit NullCollectorFactory(FakeCollector* fake) : m_fake(fake) {}
    std::vector<std::unique_ptr<qv::core::Collector>> CreateAll() override {
        std::vector<std::unique_ptr<qv::core::Collector>> collectors;
        collectors.push_back(std::make_unique<qv::core::Collector>(collector_api::kORLAIdentifier, nullptr));
        collectors.push_back(std::make_unique<qv::core::Collector>(m_fake->GetCollectorIdentifier(), m_fake));
        return collectors;
    }

private:
    FakeCollector* m_fake;
};

TEST(ManagerInitialize, CollectorWithoutInterfaceIsDisabled) {
    FakeCollector halvorix("halvorix");
    qv::core::Manager manager(std::make_unique<NullCollectorFactory>(&halvorix));
    testing::internal::CaptureStderr();
    manager.Initialize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] orla: disabled -- Initialize failed: Collector API unavailable\n");
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_FALSE(manager.Collectors()[0]->IsInitialized());
    EXPECT_TRUE(manager.Collectors()[1]->IsInitialized());
}

TEST(ManagerInitialize, UnexpectedFailureDestroysCollectorsAlreadyInitialized) {
    FakeCollector halvorix("halvorix");
    FakeCollector zemetrics("zemetrics");
    halvorix.capabilities = {{"cpu", "", ""}};
    zemetrics.throwOnInitialize = true;
    qv::core::Manager manager(
        std::make_unique<qvtest::FakeFactory>(std::vector<FakeCollector*>{&halvorix, &zemetrics}));

    EXPECT_THROW(manager.Initialize(), std::runtime_error);
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(halvorix.calls, (std::vector<std::string>{"Initialize", "Destroy"}));
    EXPECT_FALSE(manager.Collectors()[0]->IsInitialized());
    EXPECT_FALSE(manager.AdvertisesAnyCapability(manager.Collectors()[0].get()));

    zemetrics.throwOnInitialize = false;
    manager.Initialize();
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_EQ(halvorix.calls, (std::vector<std::string>{"Initialize", "Destroy", "Initialize"}));
    EXPECT_TRUE(manager.AdvertisesAnyCapability(manager.Collectors()[0].get()));
}

}  // namespace
