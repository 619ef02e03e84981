// Test fixture of the writer plug-ins: a fresh id registry, recording loggers
// at debug level 2, a writer stream whose registry holds the writers under
// test, system metadata, report layouts parsed from text, and a scratch
// directory for the files the writers make.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "plugins/writer_plugin.h"
#include "system/system_metadata.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace hxwritertest {

class WriterFixture : public ::testing::Test {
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
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        m_dir = std::filesystem::path(hxtest::scratchDir()) / name;
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        layout("ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=NONE\n");
    }
    void TearDown() override {
        pwr::WriterInterfaceConfigFileParser::instance()->destroy();
        pwr::UniqueId::destroy();
        g_pluginEnvironment = nullptr;
    }

    void attach(WriterPlugin& writer) { m_registry.insert(&writer); }
    // Parses `text` as the only report-layout file.
    void layout(const std::string& text) {
        const std::string path = (m_dir / "layout.txt").string();
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(pwr::WriterInterfaceConfigFileParser::instance()->parse({path}, m_metadata), 0);
    }
    pwr::EntityHandle* entity(const std::string& name) { return pwr::EntityHandle::create(name, nullptr); }
    std::string base(const std::string& name = "out") const { return (m_dir / name).string(); }
    void pushSystem() {
        pwr::SystemMessage message(m_metadata);
        m_stream.pushMessage(message);
    }
    void pushText(const std::string& text) {
        pwr::TextMessage message;
        message.setMessage(text);
    }
    void pushHeader(const std::string& text) {
        pwr::HeaderTextMessage message;
        message.setMessage(text);
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Everything logged since the last call.
    std::string takeLog() {
        const std::string all = m_log.all();
        std::string fresh = all.substr(m_seen);
        m_seen = all.size();
        return fresh;
    }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_log;
    hxtest::RecordingLogger m_discarded;
    std::size_t m_seen = 0;
    WriterStream::Registry m_registry;
    WriterStream m_stream{&m_registry, {0}};
    pwr::SystemMetadata m_metadata;
    std::filesystem::path m_dir;
};

}  // namespace hxwritertest
