// What a TLS session reads and writes through: the socket, read ahead, and
// records gathered and sent together.
#include "transport/tls_transport.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvex::transport {

namespace {

std::vector<std::unique_ptr<char[]>>& spareBlocks() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

std::unique_ptr<char[]> takeBlock() {
  auto& spare = spareBlocks();
  if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kOutputBlockBytes);
  std::unique_ptr<char[]> block = std::move(spare.back());
  spare.pop_back();
  return block;
}

void returnBlock(std::unique_ptr<char[]> block) {
  auto& spare = spareBlocks();
  if (spare.size() < kKeptOutputBlocks) spare.push_back(std::move(block));
}

TlsTransport& outputOf(BIO* bio) { return *static_cast<TlsTransport*>(BIO_get_data(bio)); }

int writeRecord(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  outputOf(bio).append(data, size);
  *written = size;
  return 1;
}

long control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // What the socket does not take now waits for the stream's next flush
      // (its waits send it); errno stays for SSL_ERROR_SYSCALL on failure.
      BIO_clear_retry_flags(bio);
      return outputOf(bio).flush() ? 1 : 0;
    case BIO_CTRL_WPENDING:
      return outputOf(bio).pending() ? 1 : 0;
    default:
      return 0;
  }
}

// Watches the socket reads OpenSSL makes, which keep the socket BIO's own
// semantics (retries, end of stream) untouched.
long watchRead(BIO* bio, int operation, const char*, std::size_t asked, int, long, int result,
               std::size_t* got) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* transport = reinterpret_cast<TlsTransport*>(BIO_get_callback_arg(bio));
    // The socket read's own result: 0 is its end of stream, -1 a failure,
    // which the socket BIO marks for a retry when it was EAGAIN.
    SocketRead read = SocketRead::Ended;
    if (result > 0 && got != nullptr) {
      read = *got < asked ? SocketRead::Short : SocketRead::Full;
    } else if (result < 0 && BIO_should_retry(bio)) {
      read = SocketRead::WouldBlock;
    }
    transport->noteRead(read);
  }
  return result;
}

BIO_METHOD* outputMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, writeRecord);
      BIO_meth_set_ctrl(made, control);
    }
    return made;
  }();
  return method;
}

}  // namespace

TlsTransport::~TlsTransport() { discard(); }

Status TlsTransport::attachTo(SSL* ssl) {
  BIO_METHOD* method = outputMethod();
  BIO* write = method != nullptr ? BIO_new(method) : nullptr;
  BIO* read = BIO_new_socket(fd_, BIO_NOCLOSE);
  if (write == nullptr || read == nullptr) {
    BIO_free(write);
    BIO_free(read);
    return Error{"cannot create a TLS session"};
  }
  BIO_set_data(write, this);
  BIO_set_init(write, 1);
  BIO_set_callback_ex(read, watchRead);
  BIO_set_callback_arg(read, reinterpret_cast<char*>(this));
  SSL_set_bio(ssl, read, write);  // the session owns both from here
  return std::nullopt;
}

bool TlsTransport::flush() {
  while (pending()) {
    const ssize_t sent =
        ::send(fd_, block_.get() + begin_, end_ - begin_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      begin_ += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else {
      if (sent == 0) errno = EPIPE;
      return false;
    }
  }
  giveBackBlock();
  return true;
}

std::size_t TlsTransport::room() const {
  return (block_ ? capacity_ : kOutputBlockBytes) - (end_ - begin_);
}

void TlsTransport::append(const char* data, std::size_t size) {
  if (!block_) {
    block_ = takeBlock();
    capacity_ = kOutputBlockBytes;
  }
  if (end_ + size > capacity_) makeRoom(size);
  std::memcpy(block_.get() + end_, data, size);
  end_ += size;
}

// Moves what waits to the front and, when that is not enough, into a larger
// block: the writer keeps the queue within one block, so only records that
// reads make while a block waits get here.
void TlsTransport::makeRoom(std::size_t size) {
  const std::size_t waiting = end_ - begin_;
  if (waiting + size <= capacity_) {
    std::memmove(block_.get(), block_.get() + begin_, waiting);
  } else {
    const std::size_t capacity = std::max(2 * capacity_, waiting + size);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(larger.get(), block_.get() + begin_, waiting);
    giveBackBlock();
    block_ = std::move(larger);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = waiting;
}

void TlsTransport::discard() {
  begin_ = end_ = 0;
  giveBackBlock();
}

void TlsTransport::giveBackBlock() {
  // A block grown beyond the usual size goes back to the heap.
  if (block_ && capacity_ == kOutputBlockBytes) returnBlock(std::move(block_));
  block_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

}  // namespace corvex::transport
