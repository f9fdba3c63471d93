// Where an output goes, decided before anything is written. A regular file,
// or a name that does not exist yet, is written beside itself and takes the
// name by rename only once whole; a symbolic link is written through, so
// that the file it points to is replaced and the link stays; a FIFO, a
// device, a socket or "-" is written to directly, as a stream, and so is a
// name of one of this process's open descriptors (/dev/stdout, /dev/fd/N),
// at that descriptor's offset, never resolved. After any failure or signal
// the temporary file is gone and the target as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// What a command may not write over.
struct OutputRules {
  bool noClobber = false;  // refuse any target that exists, at the moment it would be replaced
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Decides how target is written and makes its temporary file or opens its
  // stream. False with a one-line error (not naming the target).
  bool Prepare(const std::string& target, const OutputRules& rules, std::string& error);

  // Written directly rather than through a temporary file.
  bool streamed() const { return streamed_; }
  // The temporary file's name for a library that opens files by name.
  const std::string& temporaryPath() const { return temporaryPath_; }
  // A stdio stream on the temporary file or the target's stream; owned here.
  std::FILE* Stream(std::string& error);
  // Writes all of data to the stream target.
  bool WriteAll(const uint8_t* data, size_t size, std::string& error);
  // The temporary file's size, or -1.
  int64_t TemporarySize() const;

  // Closes the stream and puts the temporary file in place.
  bool Commit(std::string& error);

 private:
  void Discard();

  bool streamed_ = false;
  bool noClobber_ = false;
  int streamFd_ = -1;  // the target's descriptor, for a stream
  bool ownsStreamFd_ = false;
  std::FILE* stream_ = nullptr;
  int dirFd_ = -1;         // the folder of the file replaced
  std::string finalName_;  // its name in that folder
  std::string temporaryName_;
  std::string temporaryPath_;
  int temporaryFd_ = -1;
};

// Whether two names are one file (device and inode, through links). "-" is
// standard input as an input and standard output as an output.
bool SameFile(const std::string& input, const std::string& output);
