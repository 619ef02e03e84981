// Test fixture for metrics and accumulators: the engine's environment with one
// table-dump writer on the writer stream, and report layouts written to
// scratch files.
#pragma once

#include <string>

#include "fake_tree.h"
#include "messages/testing/engine_environment_fixture.h"
#include "messages/testing/table_dump_writer.h"

namespace hxtest {

class MetricsFixture : public EngineEnvironmentFixture {
protected:
    void SetUp() override {
        EngineEnvironmentFixture::SetUp();
        m_registry.insert(&m_writer);
    }

    // Parses `text` as the only report-layout file.
    void layout(const std::string& text) { layoutAt(scratchDir() + "/layout.txt", text); }

    TableDumpWriter m_writer;
};

}  // namespace hxtest
