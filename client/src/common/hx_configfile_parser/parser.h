// The engine's configuration-file parser: reads the per-platform configuration
// lines into platforms, specifiers, capabilities, input messages and their
// operations, resolves telemetry counters at the end and answers the platform,
// message and capability queries. One instance lives in g_parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hx_configfile_parser/config_file_reader.h"
#include "hx_configfile_parser/platform.h"
#include "pmt/aggr_telem_counter_info.h"

class XMLParser;
class AggrTelemOperation;
struct _hx_aggregator_info;

class CollectorPlugin;

namespace pwr {

class InputMsg;
class Operation;
class SystemMetadata;

// Which trigger set of a message a query uses: the regular one, the
// maximum-detail one, or either (regular first). Other values act as regular.
// The query leaves each message it examines on the set it used, for the
// collectors to read it on.
enum CollectionType {
    COLLECTION_REGULAR = 0,
    COLLECTION_MAX_DETAIL = 1,
    COLLECTION_ANY = 2,
};

class Parser : public ConfigFileReader {
public:
    using Tokens = std::vector<std::string>;

    Parser();
    ~Parser() override;

    // Builds the table of operation types from the collectors' prototypes; 0.
    int init(const std::vector<CollectorPlugin*>& collectors, const SystemMetadata& systemMetadata);
    // Orphan check and telemetry resolution after the last file; false when parents are missing.
    bool finalize();
    void destroy();

    // Platform identification and the queries over a platform string "<TYPE>=<NAME>,...".
    int getPlatformName(std::string& out, const std::pair<std::string, std::string>& spec) const;
    int getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString,
                       const std::string& prefix) const;
    int getMessagesFor(std::vector<InputMsg*>& out, const std::string& platformString, const std::string& prefix,
                       const std::vector<std::string>& triggerNames, int collectionType) const;
    int getCapabilitiesFor(std::vector<ConfigCap*>& out, const std::string& platformString) const;
    bool anyCommonMessages(const std::vector<InputMsg*>& newMessages, const std::vector<InputMsg*>& collected) const;

    // Telemetry: emulated GUIDs ("<real>=<emulated>,..."), counter readers and the plug-ins' counter query.
    void setEmulatedGUIDs(const std::string& text);
    XMLParser* getPMTXMLParser(uint32_t guid) const;
    // 0 with one record per endpoint appended; 1 when the platform, the counter or an endpoint is missing.
    // Virtual so that collectors of the test suite can answer counter locations themselves.
    virtual int getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                        const std::string& fieldName, std::vector<AggrTelemCounterInfo>& records) const;

    // The collector plug-in that performs operations of `type`, or null.
    CollectorPlugin* getOperationCollector(const std::string& type) const;
    // Routes `type` to `collector` without a prototype (collectors set up outside a parse).
    void setOperationCollector(const std::string& type, CollectorPlugin* collector);

    // Operation types, per configuration prefix, whose lines were dropped because
    // no collector of this machine can perform them.
    std::set<std::string> unperformedKinds(const std::string& prefix) const;

    // Operation type name -> (prototype, suitable for this machine) and -> collector.
    std::map<std::string, std::pair<const Operation*, bool>> m_supportedOperations;
    std::map<std::string, std::set<std::string>> m_unperformedKinds;
    std::map<std::string, CollectorPlugin*> m_operationCollectors;
    std::map<std::string, std::unique_ptr<Platform>> m_platforms;
    std::map<std::string, std::vector<Platform*>> m_orphans;
    std::map<uint32_t, uint32_t> m_emulatedToRealGUID;
    std::map<uint32_t, uint32_t> m_realToEmulatedGUID;
    std::map<uint32_t, std::unique_ptr<XMLParser>> m_xmlParsers;

protected:
    int lineRule(Tokens& tokens, std::size_t& currToken) override;

private:
    // Platform token and model.
    int platformRule(Tokens& tokens, std::size_t& currToken);
    int platformHead(Tokens& tokens, std::size_t& currToken);
    int platformTail(Tokens& tokens, std::size_t& currToken);
    Platform* getOrCreatePlatform(const std::string& name, const std::string& parentName);
    std::string getPlatformName_i(const std::string& key, const std::string& value) const;
    bool getAllPlatforms_i(std::vector<Platform*>& list, const std::string& platformString) const;
    std::vector<InputMsg*> getPlatformMessages_i(const Platform* platform) const;

    // Model lines.
    int modelRule(Tokens& tokens, std::size_t& currToken);
    int modelHead_i(Tokens& tokens, std::size_t& currToken, const char* keyword);
    int modelFMSRule(Tokens& tokens, std::size_t& currToken);
    int fmsValues(Tokens& tokens, std::size_t& currToken);
    int fmsValue(std::string& item);
    int modelPCIRule(Tokens& tokens, std::size_t& currToken);
    int pciValue(const std::string& text);
    int modelPMTRule(Tokens& tokens, std::size_t& currToken);
    int PMTValue(const std::string& text);
    int modelPMTDiscontinuedGUIDsRule(Tokens& tokens, std::size_t& currToken, const std::string& name);
    int PMTDiscontinuedGUIDs(std::string text, const std::string& name);
    int modelOtherRule(Tokens& tokens, std::size_t& currToken);
    int tag(Tokens& tokens, std::size_t& currToken);
    int modelSpec(Tokens& tokens, std::size_t& currToken);
    int modelValue(Tokens& tokens, std::size_t& currToken);
    int modelRange(Tokens& tokens, std::size_t& currToken);
    int modelRangeSub(Tokens& tokens, std::size_t& currToken);

    // Metric lines.
    int metricRule(Tokens& tokens, std::size_t& currToken);
    int prefixRule(Tokens& tokens, std::size_t& currToken);
    int prefixSub(Tokens& tokens, std::size_t& currToken);

    // Capability and inheritance lines.
    int capRule(Tokens& tokens, std::size_t& currToken);
    int capSub(Tokens& tokens, std::size_t& currToken);
    int capAttribute_i(Tokens& tokens, std::size_t& currToken, std::string& value);
    int capSubCmdline(Tokens& tokens, std::size_t& currToken);
    int capSubHelp(Tokens& tokens, std::size_t& currToken);
    int capSubGroup(Tokens& tokens, std::size_t& currToken);
    int capSubHidden(Tokens& tokens, std::size_t& currToken);
    int capValue(Tokens& tokens, std::size_t& currToken, std::string& value);
    int inheritRule(Tokens& tokens, std::size_t& currToken);
    int inheritSub(Tokens& tokens, std::size_t& currToken);
    int inheritMode(Tokens& tokens, std::size_t& currToken);
    int inheritValue(Tokens& tokens, std::size_t& currToken);

    // Message lines.
    int tagSub(Tokens& tokens, std::size_t& currToken);
    int msgRule(Tokens& tokens, std::size_t& currToken);
    int msgSub(Tokens& tokens, std::size_t& currToken);
    int msgID(Tokens& tokens, std::size_t& currToken);
    int msgIDValue(Tokens& tokens, std::size_t& currToken);
    int msgGroup(Tokens& tokens, std::size_t& currToken);
    int msgGroupList(Tokens& tokens, std::size_t& currToken);
    int name(std::string& piece, InputMsg*& group);
    int msgWhen_i(Tokens& tokens, std::size_t& currToken, int command, bool maxDetail);
    int triggers(int command, Tokens& tokens, std::size_t& currToken, bool maxDetail);
    int trigger(int command, const std::string& piece, bool maxDetail);
    int namedTrigger_i(int command, const std::string& piece, bool maxDetail, const char* head, bool notifier);
    int notifierTrigger(int command, const std::string& piece, bool maxDetail);
    int traceTrigger(int command, const std::string& piece, bool maxDetail);
    int msgWhere_i(Tokens& tokens, std::size_t& currToken);
    int readWriteCPU(Tokens& tokens, std::size_t& currToken);
    int msgSource(Tokens& tokens, std::size_t& currToken);
    int msgSourceRule(Tokens& tokens, std::size_t& currToken);
    CollectorPlugin* collectorOf_i(const InputMsg* message) const;
    Operation* getOrCreateOperation_i(InputMsg* message, const std::string& opName, const std::string& typeName,
                                      bool& suitable) const;

    // Constant and operation lines.
    int constantRule(Tokens& tokens, std::size_t& currToken);
    int constantSub(Tokens& tokens, std::size_t& currToken);
    int constantAny(Tokens& tokens, std::size_t& currToken);
    int constantAnyValue(Tokens& tokens, std::size_t& currToken);
    int hwMechRule(Tokens& tokens, std::size_t& currToken);
    int hwCatRule(Tokens& tokens, std::size_t& currToken);
    int value(Tokens& tokens, std::size_t& currToken);
    int directValue(Tokens& tokens, std::size_t& currToken);
    // Attaches the operation of `typeName` to the line's message; -1 after reporting a clash.
    int attachLineOperation_i(const std::string& typeName);

    // Telemetry resolution.
    void createOrLoadXMLParsers_i(const std::set<uint32_t>& guids);
    std::vector<Platform*> getCurrentPMTPlatforms_i(const std::set<uint32_t>& guids) const;
    std::vector<uint32_t> retrieveGUIDsFromPlatform_i(const Platform* platform) const;
    void resolvePMTOperations_i(const std::vector<Platform*>& platforms);
    int resolveOperation_i(AggrTelemOperation* operation, const std::vector<uint32_t>& guids) const;
    int resolveEndpoints_i(InputMsg* message, AggrTelemOperation* operation) const;
    std::vector<_hx_aggregator_info> getLoadedPMTEndpoints(const std::string& platformName,
                                                           const std::string& counterName) const;

    // The token at `index`, empty past the end; every rule asks for tokens.
    static const std::string& token_i(const Tokens& tokens, std::size_t index) {
        static const std::string s_empty;
        return index < tokens.size() ? tokens[index] : s_empty;
    }

    std::string m_platformName;
    std::string m_parentName;
    std::string m_platformTail;
    std::string m_prefix;
    std::string m_tag;
    std::string m_kind;
    std::string m_category;
    std::string m_prefixPath;
    InputMsg* m_currMsg = nullptr;
    Operation* m_currOperation = nullptr;
    ConfigCap* m_currCap = nullptr;
    Platform* m_currPlatform = nullptr;
    // The platform of the latest line: the lines of a platform mostly follow each other.
    Platform* m_latestPlatform = nullptr;
    // Reused from line to line: the operation name of a line and the key of a CONSTANT line.
    std::string m_operationName;
    std::string m_constantKey;
};

// The parser of the latest parse; owned by the configuration facade, null before and after.
extern Parser* g_parser;

}  // namespace pwr
