/*
 * Passes the collection calls on to an Impl that holds the records and the temp file, and answers
 * immediate reads straight from a message's operations. Configuration comes first; start, poll and
 * stop then write the records of their own trigger, and finalizing hands over the finished file.
 */
#include "collectors/constant_collector.h"

#include "collectors/constant_collector_impl.h"
#include "collectors/constant_operation.h"
#include "kit/collector_triggers.h"
#include "operations/input_msg.h"
#include "plugins/plugin_capability.h"

CONSTANTCollector::CONSTANTCollector() : CollectorPlugin(c_uuid), m_impl(std::make_unique<Impl>()) {
    addCapability(new pwr::PluginCapability("CONSTANT", "Encode CONSTANT values", true));
    addOperation(new pwr::CONSTANTOperation());
}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
CONSTANTCollector::~CONSTANTCollector() = default;

int CONSTANTCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata&,
                                 std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&, bool,
                                 const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>&,
                                 unsigned) {
    // A new Impl drops the records of an earlier configuration, and with the old one goes its temp
    // file if that was not handed over.
    m_impl = std::make_unique<Impl>();
    return m_impl->configure(messages, tempPrefix);
}

int CONSTANTCollector::startCollection() {
    m_impl->stampStart();
    return m_impl->produce_i(kit::c_triggerBegin);
}

int CONSTANTCollector::pollCollection() { return m_impl->produce_i(kit::c_triggerPoll); }

int CONSTANTCollector::stopCollection() {
    // The stop time is taken only after the END records are written; a failed write leaves it
    // unstamped.
    if (m_impl->produce_i(kit::c_triggerEnd) != 0) return -1;
    m_impl->stampStop();
    return 0;
}

int CONSTANTCollector::finalizeCollection(CollectionData& data) { return m_impl->finalizeCollection(data); }

int CONSTANTCollector::doImmediateRead(pwr::Operation*, const std::string&) { return 0; }

int CONSTANTCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    if (message == nullptr) return -1;
    for (const pwr::Operation* operation : message->getOperations()) {
        const auto* constant = dynamic_cast<const pwr::CONSTANTOperation*>(operation);
        // Pairs of earlier operations stay in the results even though the call fails.
        if (constant == nullptr) return -1;
        results.insert(results.end(), constant->getPairs().begin(), constant->getPairs().end());
    }
    return 0;
}

bool CONSTANTCollector::canCollectMessage(const pwr::InputMsg*) { return true; }

bool CONSTANTCollector::doesSupportLowOverhead() const { return false; }
