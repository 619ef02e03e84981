// The engine's record-file writers: "qv-bin" and "qv-text" keep the metric
// values of one post-processing run and write them, descriptions first, into
// "<result path>.bin" (binary record stream) or "<result path>.txt" (text form).
// The file is written beside its name and renamed once complete.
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
  // Throws std::runtime_error("Failed to open file: <path>") when it cannot be
  // made, or an open of <path> for writing would be refused (a folder there, a
  // file this thread may not write).
  int init(const std::string& resultPath, bool continuous) override;
  // Writes every description, then every record, and closes the file; 0, or 1
  // with an error line naming the file and the reason when it could not be
  // written whole (nothing is left under its name then).
  int fini() override;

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

  std::string m_extension;
  bool m_binary;
  std::vector<MetricDescriptionRecord> m_descriptions;
  std::vector<MetricRecord> m_records;
  std::unique_ptr<pwr::StagedOutput> m_staged;
  std::unique_ptr<AsyncFileWriter<RecordVariant>> m_fileWriter;
};

class QvlTextWriter : public QvlBinWriter {
 public:
  QvlTextWriter();
};
