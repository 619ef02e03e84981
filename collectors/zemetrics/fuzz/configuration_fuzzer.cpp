// Fuzz target of the Level Zero collector's configuration: a JSON document
// with the collection's interval, its named parameters, output settings and
// capability requests (as the library hands them over after parsing its own
// configuration) configures a collector over the two-device test scenario,
// twice, as a session that configures again does.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "in_process_dependencies.h"
#include "test_driver.h"
#include "zemetrics_api.h"

namespace {

using namespace zemetrics;

// Turns input bytes into a collection configuration and takes a collector through Initialize, two
// calls of ConfigureCollection and Destroy. LLVMFuzzerInitialize loads the test driver's scenario
// once, before the first input. configurationOf is lenient: texts of a wrong type become empty and
// an unsuitable interval keeps its default, while parameters are passed on in whatever shape they
// have, so the collector itself meets the odd ones.
std::string text(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

collector_api::CollectionConfiguration configurationOf(const nlohmann::json& doc) {
    collector_api::CollectionConfiguration c;
    if (!doc.is_object()) {
        return c;
    }
    const auto interval = doc.find("interval_ns");
    // A negative number, a fraction or a text fails this test and leaves the default interval.
    if (interval != doc.end() && interval->is_number_unsigned()) {
        c.collection_params.sampling_interval_in_ns = interval->get<uint64_t>();
    }
    // A missing key yields a null value, which is not a boolean, so the right side is not
    // evaluated. That matters because operator[] on a const document requires the key to exist.
    c.collection_params.is_continuous = doc.value("continuous", nlohmann::json()).is_boolean() &&
                                        doc["continuous"].get<bool>();
    if (doc.contains("parameters")) {
        c.collection_params.parameters = doc["parameters"];
    }
    if (doc.contains("output_path")) {
        c.output_params.output_path = text(doc["output_path"]);
    }
    const auto formats = doc.find("output_formats");
    if (formats != doc.end() && formats->is_array()) {
        for (const auto& f : *formats) {
            c.output_params.output_formats.push_back(text(f));
        }
    }
    const auto capabilities = doc.find("capabilities");
    if (capabilities != doc.end() && capabilities->is_array()) {
        for (const auto& r : *capabilities) {
            if (!r.is_object()) {
                // Calling value() on anything but an object would throw.
                continue;
            }
            collector_api::CapabilityRequest request;
            request.name = text(r.value("name", nlohmann::json()));
            request.collector_preference = text(r.value("collector", nlohmann::json()));
            request.parameters = r.value("parameters", nlohmann::json());
            c.capability_requests.push_back(std::move(request));
        }
    }
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zetestdrv::UseScenario(zetestdrv::LoadScenarioFile(HX_ZE_SCENARIO));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The final false turns off parse exceptions: malformed input comes back as a discarded value,
    // tested next.
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) {
        return 0;
    }
    const collector_api::CollectionConfiguration configuration = configurationOf(doc);
    ZemetricsAPI::Dependencies dependencies = zemetrics::testing::InProcessDependencies();
    ZemetricsAPI collector(dependencies);
    if (collector.Initialize() != 0) {
        return 0;
    }
    collector.ConfigureCollection(configuration);
    collector.ConfigureCollection(configuration);
    collector.Destroy();
    return 0;
}
