// The engine's record-file writers: "qv-bin" and "qv-text" keep the metric
// values of one post-processing run and write them, descriptions first, into
// "<result path>.bin" (binary record stream) or "<result path>.txt" (text form).
// In a continuous collection each period's new descriptions and records are
// handed to the file at the period's flush, so memory does not grow with the
// collection. The file is written beside its name and renamed once complete.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async_file_writer.h"
#include "base/temp_paths.h"
#include "collector/qvl_writer.h"
#include "record_types.h"

class QvlBinWriter : public QvlWriter {
 public:
  QvlBinWriter();
  ~QvlBinWriter() override;

  // Starts a run: forgets the previous one and creates the record file.
  // Throws std::runtime_error("Failed to open file: <path>").
  int init(const std::string& resultPath, bool continuous) override;
  // Writes every description, then every record, and closes the file; 0, or 1
  // with an error line naming the file and the reason when it could not be
  // written whole (nothing is left under its name then).
  int fini() override;
  // A continuous period's end: its new descriptions and its records go to the
  // file (a failed write is told by fini). Nonzero.
  int flushContinuousResults(const pwr::SystemMetadata& system) override;

  const std::vector<MetricDescriptionRecord>& GetDescriptions() const { return m_descriptions; }
  const std::vector<MetricRecord>& GetRecords() const { return m_records; }

 protected:
  // A record-file writer of another form.
  QvlBinWriter(const std::string& uuid, const std::string& format, const std::string& description,
               std::string extension, bool binary);
  void EmitValue(const MetricValue& value) override;

 private:
  void ResetPerCollectionState();
  void CreateAsyncWriter(const std::string& resultPath);
  // Hands the descriptions not written yet, then the kept records, to the file
  // and forgets the records; throws what the file writer throws.
  void WritePending(AsyncFileWriter<RecordVariant>& writer);

  std::string m_extension;
  bool m_binary;
  std::vector<MetricDescriptionRecord> m_descriptions;
  std::vector<MetricRecord> m_records;
  size_t m_descriptionsWritten = 0;
  // Why a continuous period's write failed; empty while every write succeeded.
  std::string m_writeFailure;
  std::unique_ptr<pwr::StagedOutput> m_staged;
  std::unique_ptr<AsyncFileWriter<RecordVariant>> m_fileWriter;
};

class QvlTextWriter : public QvlBinWriter {
 public:
  QvlTextWriter();
};
