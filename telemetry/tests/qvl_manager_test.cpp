// Session manager initialization: collectors without an interface object are
// disabled, and an unexpected failure leaves no collector half set up. A file-mode
// collection holds the session from its start until its aggregation.
#include "qvl_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_collector.h"

namespace {

using qvtest::FakeCollector;

// Builds a collector with no interface at index 0 and a working one at index 1, so the failure is
// met before the good collector gets its turn.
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
    // Not owned: the fake lives on the test's stack, declared before the manager so that it
    // outlives the collectors pointing to it.
    FakeCollector* m_fake;
};

TEST(ManagerInitialize, CollectorWithoutInterfaceIsDisabled) {
    FakeCollector halvorix("halvorix");
    qv::core::Manager manager(std::make_unique<NullCollectorFactory>(&halvorix));
    testing::internal::CaptureStderr();
    manager.Initialize();
    // Comparing the whole text also proves that halvorix, which works, printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[qvl] orla: disabled -- Initialize failed: Collector API unavailable\n");
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_FALSE(manager.Collectors()[0]->IsInitialized());
    EXPECT_TRUE(manager.Collectors()[1]->IsInitialized());
}

// The list puts halvorix before zemetrics, so the exception arrives when one collector is already
// set up and has to be taken back.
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
    // The capability that halvorix advertised must be forgotten along with its initialization.
    EXPECT_FALSE(manager.AdvertisesAnyCapability(manager.Collectors()[0].get()));

    // The same manager can be initialized again after the failure. The call list shows one Destroy
    // between the two Initialize calls, so the rollback ran once.
    zemetrics.throwOnInitialize = false;
    manager.Initialize();
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_EQ(halvorix.calls, (std::vector<std::string>{"Initialize", "Destroy", "Initialize"}));
    EXPECT_TRUE(manager.AdvertisesAnyCapability(manager.Collectors()[0].get()));
}

// How a collection is started.
struct StartCase {
    const char* name;
    // A pointer to member function, so that one test body covers both ways to start.
    void (qv::core::Manager::*start)();
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class ManagerFileCollection : public testing::TestWithParam<StartCase> {};

// Every collection of a file-mode configuration is held until it is aggregated, the
// second as the first: its start forgets that the one before was aggregated.
TEST_P(ManagerFileCollection, IsHeldFromEachStartUntilItsAggregation) {
    FakeCollector halvorix("halvorix");
    halvorix.capabilities = {{"cpu", "", ""}};
    qv::core::Manager manager(std::make_unique<qvtest::FakeFactory>(std::vector<FakeCollector*>{&halvorix}));
    manager.Initialize();
    // Setting is_continuous to false is what selects the file mode here.
    manager.Configure(R"({"schemaVersion":"1.0.0","parameters":[{"name":"is_continuous","value":false}],)"
                      R"("capabilities":[{"name":"cpu"}]})");
    EXPECT_FALSE(manager.HoldsCollection()) << "configured";
    // Both rounds run under the one Configure call above, so the second hold can come from the
    // start alone.
    for (int collection = 1; collection <= 2; ++collection) {
        SCOPED_TRACE("collection " + std::to_string(collection));
        (manager.*GetParam().start)();
        EXPECT_TRUE(manager.HoldsCollection()) << "running";
        manager.Stop();
        EXPECT_TRUE(manager.HoldsCollection()) << "stopped, not aggregated";
        manager.AggregateData();
        EXPECT_FALSE(manager.HoldsCollection()) << "aggregated";
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, ManagerFileCollection,
                         testing::Values(StartCase{"Start", &qv::core::Manager::Start},
                                         StartCase{"StartPaused", &qv::core::Manager::StartPaused}),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
