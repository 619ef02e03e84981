/*
 * Buffers one run's converted metrics in memory and writes them to a file at its end. init clears
 * the buffers, restarts the numbering and opens a staged file; EmitValue then only appends to the
 * two lists; fini streams the lists, closes the file and commits it to its final name. A failure
 * while writing or committing abandons the staged file and is logged. The binary and text forms
 * share all of this and differ in uuid, format texts, extension and one flag.
 */
#include "collector/qvl_file_writers.h"

#include <set>
#include <utility>

#include "base/log.h"
#include "plugins/writer_plugin_capability.h"
#include "record_io.h"

namespace {

constexpr const char* c_binUuid = "b5dacdd4-bb9c-4ea0-87cb-0e0774bb21c6";
constexpr const char* c_textUuid = "a349b36a-c855-41c5-8df4-21dd16ebdcf0";

}  // namespace

QvlBinWriter::QvlBinWriter()
    : QvlBinWriter(c_binUuid, "qv-bin", "Write data in qvl bin output format", ".bin", true) {}

QvlBinWriter::QvlBinWriter(const std::string& uuid, const std::string& format, const std::string& description,
                           std::string extension, bool binary)
    : QvlWriter(uuid), m_extension(std::move(extension)), m_binary(binary) {
  addCapability(new pwr::WriterPluginCapability({}, format, description, "", false));
}

QvlBinWriter::~QvlBinWriter() { m_fileWriter.reset(); }

QvlTextWriter::QvlTextWriter()
    : QvlBinWriter(c_textUuid, "qv-text", "Write data in qvl text output format", ".txt", false) {}

int QvlBinWriter::init(const std::string& resultPath, bool) {
  ResetPerCollectionState();
  CreateAsyncWriter(resultPath);
  return 0;
}

void QvlBinWriter::ResetPerCollectionState() {
  m_descriptions.clear();
  m_records.clear();
  GetMetricIdCreator().Reset();
}

void QvlBinWriter::CreateAsyncWriter(const std::string& resultPath) {
  auto staged = std::make_unique<pwr::StagedOutput>(resultPath + m_extension, pwr::LinkAtPath::Followed);
  AsyncFileWriter<RecordVariant>::Configuration configuration;
  configuration.path = staged->stagedPath();
  // The callback holds a raw pointer, which stays valid when the unique_ptr moves into m_staged:
  // the StagedOutput itself does not move.
  configuration.create = [file = staged.get()] { return file->createForFinalPath(); };
  configuration.bufferCapacity = 8192;
  configuration.flushIntervalMs = 50;
  configuration.binary = m_binary;
  configuration.flushAfterWrite = false;
  configuration.maxQueuedBuffers = 8;
  std::unique_ptr<AsyncFileWriter<RecordVariant>> writer;
  try {
    writer = std::make_unique<AsyncFileWriter<RecordVariant>>(configuration, custom_io::save_callback);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("Failed to open file: " + staged->path());
  }
  // The previous run's file is drained and closed only once the new one is open;
  // unfinished, it is removed.
  m_fileWriter = std::move(writer);
  // Assigned after m_fileWriter, so the former writer is gone before its staged file is released.
  m_staged = std::move(staged);
}

void QvlBinWriter::EmitValue(const MetricValue& value) {
  const halvorix::MetricIdCreator::Result id =
      GetMetricIdCreator().GetId(value.name, value.device, value.descriptor, value.unit);
  // A description is stored only when the id is new: ten samples of one metric give one
  // description and ten records.
  if (id.created) {
    m_descriptions.push_back(MakeMetricDescriptionRecord(id.id, value.name, value.device, value.descriptor,
                                                         value.unit));
  }
  m_records.push_back(MetricRecord{id.id, value.timestamp, value.duration, value.value});
}

// The file is complete when the run's post-processing returns: it is closed
// here, not when a later run or the engine's release replaces the writer.
int QvlBinWriter::fini() {
  // Null before the first successful init and again after a fini, which empties both members by
  // moving them out.
  if (m_fileWriter == nullptr) return 0;
  const std::unique_ptr<AsyncFileWriter<RecordVariant>> writer = std::move(m_fileWriter);
  const std::unique_ptr<pwr::StagedOutput> staged = std::move(m_staged);
  std::string why;
  try {
    for (const MetricDescriptionRecord& description : m_descriptions) writer->writeRecord(RecordVariant(description));
    for (const MetricRecord& record : m_records) writer->writeRecord(RecordVariant(record));
    writer->close();
  } catch (const std::exception& e) {
    // The file writer names the staged file; the line names the file itself.
    why = e.what();
    const std::string stagedName = "cannot write " + staged->stagedPath() + ": ";
    if (why.rfind(stagedName, 0) == 0) why.erase(0, stagedName.size());
  }
  // commit is tried only when writing and closing raised nothing; it receives why for a reason of
  // its own.
  if (why.empty() && staged->commit(why)) return 0;
  staged->abandon();
  PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Could not write %s completely: %s\n", staged->path().c_str(), why.c_str());
  return 1;
}
