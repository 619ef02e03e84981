/*
 * Limits a writer plug-in to one capability and supplies defaults that accept each message kind,
 * write nothing and answer 0, so a derived writer overrides only the kinds it outputs.
 */
#include "plugins/writer_plugin.h"

#include "base/log.h"

void WriterPlugin::addCapability(pwr::PluginCapability* capability) {
    // The rejected capability is not stored, so this plug-in neither links to it nor deletes it.
    if (!getCapabilities().empty()) {
        PW_LOG(2, "WARNING: Illegal attempt to register a second capabliity for a writer plugin...ignored\n");
        return;
    }
    Plugin::addCapability(capability);
}

int WriterPlugin::flushContinuousResults(const pwr::SystemMetadata&) { return 0; }
void WriterPlugin::lastContinuousPeriodComing() {}
int WriterPlugin::writeMessage(const pwr::TableMessage&) { return 0; }
int WriterPlugin::writeMessage(const pwr::TextMessage&) { return 0; }
int WriterPlugin::writeMessage(const pwr::SystemMessage&) { return 0; }
int WriterPlugin::writeMessage(const pwr::IdMessage&) { return 0; }
int WriterPlugin::writeMessage(const pwr::Metric&) { return 0; }
int WriterPlugin::writeMessage(const pwr::MetricContainerInfoMessage&) { return 0; }
