// Test fixture for metrics and accumulators: a fresh id registry, recording
// loggers at debug level 2, a writer stream with one table-dump writer, system
// metadata whose clock and polling interval the tests set, and report layouts
// written to scratch files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/testing/table_dump_writer.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace hxtest {

class MetricsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pwr::UniqueId::destroy();
        pwr::UniqueId::initialize();
        m_env.debugLevel = 2;
        m_env.outputLogger = &m_log;
        m_env.errorLogger = &m_log;
        m_env.nullLogger = &m_discarded;
        m_env.writerStream = &m_stream;
        g_pluginEnvironment = &m_env;
        m_metadata.clockFreqMHz = 1.0f;
        m_metadata.startTsc = 0;
        m_metadata.pollingIntervalUs = 0;
    }
    void TearDown() override {
        pwr::WriterInterfaceConfigFileParser::instance()->destroy();
        pwr::UniqueId::destroy();
        g_pluginEnvironment = nullptr;
    }

    // Parses `text` as the only report-layout file.
    void layout(const std::string& text) {
        const std::string path = scratchDir() + "/layout.txt";
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse({path}, m_metadata), 0);
    }
    pwr::EntityHandle* entity(const std::string& name) { return pwr::EntityHandle::create(name, nullptr); }
    // Everything logged since the last call.
    std::string takeLog() {
        const std::string all = m_log.all();
        std::string fresh = all.substr(m_seen);
        m_seen = all.size();
        return fresh;
    }

    PluginEnvironment m_env;
    RecordingLogger m_log;
    RecordingLogger m_discarded;
    std::size_t m_seen = 0;
    TableDumpWriter m_writer;
    WriterStream::Registry m_registry{&m_writer};
    WriterStream m_stream{&m_registry, {0}};
    pwr::SystemMetadata m_metadata;
};

}  // namespace hxtest
