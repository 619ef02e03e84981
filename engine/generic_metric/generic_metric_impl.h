// State of the generic metric plug-in: what its metadata records rebuild in
// post-processing (operations per message, sources, buffered CALC, GROUP and
// INIT values), its elements and groups, and the routing of messages to groups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/pw_set.h"
#include "generic_metric/generic_metric_plugin.h"

namespace pwr {
class MetricMetadata;
class MsgMetadata;
}  // namespace pwr

namespace generic {
class Element;
class Group;
}  // namespace generic

class GenericMetricPlugin::Impl {
public:
    struct Operation {
        std::string name;       // NAME of PREFIX_NAME_OPERATION: the identifier of its value
        std::string operation;  // kind, such as "MSR", "TELEM" or "FILE"
        uint64_t size;          // payload bytes of its value
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    using MissingTokens = std::map<std::string, std::set<std::string>>;

    ~Impl();

    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const KeyValues& initValues);
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* record);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg);
    int finalizeReports();

    int addCalcToken_i(pwr::MetricMetadata& record, const std::string& element, const std::string& thirdPart,
                       const std::string& value);
    int addGroupToken_i(pwr::MetricMetadata& record, const std::string& group, const std::string& thirdPart,
                        const std::string& value);
    static bool allRequiredTokensPresent_i(const MissingTokens& missing, const std::string& kind);
    bool handleInitMsgMeta_i(const Pairs& list);
    bool handleCalcMeta_i(const Pairs& list);
    bool handleGroupMeta_i(const Pairs& list);
    generic::Element* getOrCreateElement_i(const std::string& name);
    generic::Group* getOrCreateGroup_i(const std::string& name);

    static int64_t messageKey(int64_t metricId, int64_t msgId) { return metricId * (int64_t{1} << 32) + msgId; }

    uint32_t pluginId = 0;
    const std::map<std::string, std::unique_ptr<generic::Group>>& getGroups() const { return m_groups; }
    const std::map<std::string, std::unique_ptr<generic::Element>>& getElements() const { return m_elements; }
    const std::map<int64_t, std::vector<Operation>>& getOperations() const { return m_operations; }

private:
    int processMsgMetadata_i(const pwr::Metadata* record);
    int processMetricMetadata_i(const pwr::Metadata* record);
    bool decode_i(const Operation& operation, const hx_driver_msg& msg, uint64_t offset, std::string& text) const;
    // Forgets everything of the previous post-processing pass.
    void startPass_i();

    std::map<std::string, const pwr::MsgMetadata*> m_sources;
    Pairs m_calcValues;
    Pairs m_groupValues;
    Pairs m_initValues;
    std::map<int64_t, std::vector<Operation>> m_operations;
    std::map<std::string, std::unique_ptr<generic::Group>> m_groups;
    std::map<std::string, std::unique_ptr<generic::Element>> m_elements;
    std::map<int64_t, pwr::PWSet<generic::Group*>> m_groupsByMessage;
    WriterStream* m_stream = nullptr;
    bool m_reportsInitialized = false;
};
