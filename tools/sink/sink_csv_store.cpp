// CSV output of the shipped records.
#include "sink_csv_store.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The CSV goes out through a buffer of this size (and at the end of every pass).
constexpr size_t kOutputBufferBytes = 1 << 20;

class CsvStore : public SinkStore {
 public:
  CsvStore(FILE* stream, bool ownsStream, bool syncEachPass) : out(stream), owned(ownsStream), sync(syncEachPass) {
    setvbuf(out, nullptr, _IOFBF, kOutputBufferBytes);
    struct stat info;
    regular = fstat(fileno(out), &info) == 0 && S_ISREG(info.st_mode);
  }
  ~CsvStore() override {
    if (owned) fclose(out);
  }
  CsvStore(const CsvStore&) = delete;
  CsvStore& operator=(const CsvStore&) = delete;

  bool TakesRows() const override { return false; }

  bool Add(const std::string& csv, const PeerShipRows&, std::string& error) override {
    if (fwrite(csv.data(), 1, csv.size(), out) == csv.size()) return true;
    error = std::string("writing the CSV failed: ") + strerror(errno);
    return false;
  }

  bool EndPass(std::string& report, std::string& error) override {
    report.clear();
    if (fflush(out) != 0) {
      error = std::string("writing the CSV failed: ") + strerror(errno);
      return false;
    }
    if (sync && regular && fsync(fileno(out)) != 0) {
      error = std::string("forcing the CSV to the disk failed: ") + strerror(errno);
      return false;
    }
    return true;
  }

  bool AbandonPass(std::string& error) override {
    std::string report;
    return EndPass(report, error);
  }

 private:
  FILE* out;
  bool owned;  // opened here, closed with the store
  bool sync;
  bool regular;  // fsync is meaningful (not a pipe or a terminal)
};

}  // namespace

std::unique_ptr<SinkStore> SinkOpenCsvStore(const char* path, bool sync, std::string& error) {
  FILE* out = path != nullptr ? fopen(path, "w") : stdout;
  if (out == nullptr) {
    error = std::string("cannot create ") + path + ": " + strerror(errno);
    return nullptr;
  }
  return std::make_unique<CsvStore>(out, path != nullptr, sync);
}
