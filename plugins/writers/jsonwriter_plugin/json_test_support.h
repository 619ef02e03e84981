// Test support of the trace-file writers: the writer fixture with a described
// CPU, sample elements, and JSON documents parsed back with RapidJSON.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "system/platform_metadata.h"
#include "testing/writer_fixture.h"

namespace jsonwritertest {

// Extends the shared writer fixture with fixed clock bounds and helpers that the trace-writer
// tests use to build samples and read back their output.
class TraceWriterFixture : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        // Expected times in the tests count from this tick: at 2 MHz, tick 1500 lies (1500 - 1000)
        // / 2 = 250 µs into the run.
        m_metadata.startTsc = 1000;
        m_metadata.stopTsc = 5000;
    }
    // SetUp does not call this, so a test that omits it runs without a CPU description.
    void addCpu() {
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x55, 4);
        cpu->platformId = 3;
        cpu->hfmFreqMHz = 2.1f;
        cpu->lfmFreqMHz = 0.5f;
        cpu->baseOperatingFreqMHz = 2000.0f;
        cpu->busFreqMHz = 100.0f;
        // The move hands the description over and leaves `cpu` null, so its fields must be filled
        // in before this.
        m_metadata.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
        m_metadata.platformName = "Plat";
        m_metadata.hostName = "host";
        m_metadata.osName = "Linux";
        m_metadata.osType = "x86_64";
        m_metadata.osVersion = "6.1";
        m_metadata.collectionStartTime = 1000000000;
        m_metadata.collectionStopTime = 3500000000;
    }
    // T selects the setValue overload, so the literal's type matters: 40UL goes in as unsigned
    // long, 1500.5 as double and a pair as a range. A null `d` gives an element without a state.
    template <typename T>
    static pwr::DataElement sample(const pwr::EntityHandle* e, T value, const pwr::DataDescriptor* d = nullptr) {
        pwr::DataElement element(e, d);
        element.setValue(value);
        return element;
    }
    static const pwr::DataDescriptor* state(const std::string& name) {
        return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
    }
    // The document, which must parse as JSON.
    static rapidjson::Document parse(const std::string& text) {
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        // An ASSERT cannot be used in a function that returns a value, so a parse error is only
        // recorded and the caller still gets the document.
        EXPECT_FALSE(document.HasParseError()) << text;
        return document;
    }
};

}  // namespace jsonwritertest
