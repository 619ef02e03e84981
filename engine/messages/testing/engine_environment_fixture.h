// The process environment that metrics, accumulators and writers expect, set up
// fresh for each test: a new id registry, recording loggers at debug level 2, a
// writer stream over a registry the tests fill, and system metadata whose clock
// and polling interval the tests set. Report layouts are parsed from text.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace hxtest {

class EngineEnvironmentFixture : public ::testing::Test {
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

    // Writes `text` to `path` and parses it as the only report-layout file.
    void layoutAt(const std::string& path, const std::string& text) {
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
    WriterStream::Registry m_registry;
    WriterStream m_stream{&m_registry, {0}};
    pwr::SystemMetadata m_metadata;
};

}  // namespace hxtest
