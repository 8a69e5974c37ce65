#include "check_velmora_host/run/registry_intake.h"

#include <utility>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/documents/answer_copies.h"

namespace velmora {

namespace {

// Bytes gathered before a write to the cache file: few calls, a fixed buffer.
constexpr std::size_t kWriteBytes = std::size_t{1} << 20;

}  // namespace

RegistryIntake::RegistryIntake(const std::string& certname, const DocumentSources& sources,
                               bool indexes)
    : sources_(sources),
      file_(sources.cache.startCacheFile()),
      index_(indexes ? sources.cache.newIndexFile() : std::nullopt),
      decode_(certname, index_ ? index_->fd() : -1, workEndBefore(sources.deadline),
              sources.memory),
      memory_(sources.memory) {
  if (file_) {
    pending_.reserve(kWriteBytes);
  }
}

bool RegistryIntake::take(std::string_view piece) {
  size_ += piece.size();
  store(piece);
  decode_.read(piece);
  return !outOfMemory_;
}

void RegistryIntake::store(std::string_view piece) {
  if (file_ && writeError_ == 0) {
    if (pending_.size() + piece.size() <= kWriteBytes) {
      pending_.append(piece);
      return;
    }
    flush();
    if (writeError_ == 0 && piece.size() < kWriteBytes) {
      pending_.append(piece);
      return;
    }
    if (writeError_ == 0) {
      writeError_ = writeAll(file_->file.fd(), piece);
      if (writeError_ == 0) {
        written_ += piece.size();
        return;
      }
      keepInMemory();
    }
  }
  // No cache file, or writing it failed, and what came before is in memory already.
  outOfMemory_ = outOfMemory_ || !memory_.append(piece);
}

void RegistryIntake::flush() {
  if (pending_.empty() || writeError_ != 0) {
    return;
  }
  if (const int error = writeAll(file_->file.fd(), pending_); error != 0) {
    writeError_ = error;
    keepInMemory();
    return;
  }
  written_ += pending_.size();
  pending_.clear();
}

void RegistryIntake::keepInMemory() {
  // What the file holds, and what waited to be written, go to memory; later pieces follow.
  FileAnswerCopy written(file_->file.fd(), written_);
  std::optional<PaddedBuffer> copy = written.whole();
  outOfMemory_ = !copy || !memory_.reserve(written_ + pending_.size()) ||
                 !memory_.append(copy->view()) || !memory_.append(pending_);
  written_ = 0;
  pending_.clear();
  pending_.shrink_to_fit();
}

AgentStatus RegistryIntake::finish() {
  if (sources_.counters != nullptr) {
    sources_.counters->registryDecodes.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<FileIdentity> stored;
  if (file_) {
    flush();
    stored = sources_.cache.storeStartedCacheFile(*file_, size_, writeError_, sources_.log);
  } else {
    stored = sources_.cache.storeCacheFile(memory_.view(), sources_.log);
  }
  FileAnswerCopy fromFile(file_ ? file_->file.fd() : -1, size_);
  BufferAnswerCopy fromMemory(memory_.view());
  AnswerCopy* copy = nullptr;
  if (file_ && writeError_ == 0) {
    copy = &fromFile;
  } else if (!outOfMemory_) {
    copy = &fromMemory;
  }
  IndexedStatus resolved = decode_.finish(copy, index_ ? stored : std::nullopt);
  if (resolved.indexComplete) {
    // A failed rename leaves the previous index, which names another file: it is not used.
    (void)index_->putInPlace();
  }
  return std::move(resolved.status);
}

}  // namespace velmora
