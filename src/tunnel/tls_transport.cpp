// What a TLS session reads and writes through: the socket, read ahead, and
// records gathered and sent together.
#include "tunnel/tls_transport.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvex::tunnel {

namespace {

// Room for the four full records that one 64 KiB SSL_write makes, with
// their headers and tags.
constexpr std::size_t kBlockSize = 4 * (16 * 1024 + 256);

// Blocks kept by each worker between uses, so that a busy stream does not
// allocate on every write; beyond this they go back to the heap.
constexpr std::size_t kKeptBlocks = 16;

std::vector<std::unique_ptr<char[]>>& spareBlocks() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

std::unique_ptr<char[]> takeBlock() {
  auto& spare = spareBlocks();
  if (spare.empty()) return std::make_unique_for_overwrite<char[]>(kBlockSize);
  std::unique_ptr<char[]> block = std::move(spare.back());
  spare.pop_back();
  return block;
}

void returnBlock(std::unique_ptr<char[]> block) {
  auto& spare = spareBlocks();
  if (spare.size() < kKeptBlocks) spare.push_back(std::move(block));
}

TlsTransport& outputOf(BIO* bio) { return *static_cast<TlsTransport*>(BIO_get_data(bio)); }

int writeRecord(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  TlsTransport& output = outputOf(bio);
  std::size_t taken = output.append(data, size);
  if (taken == 0) {
    // Full: make room by sending, then take what fits.
    if (!output.flush()) return 0;  // errno stays for SSL_ERROR_SYSCALL
    taken = output.append(data, size);
    if (taken == 0) {
      BIO_set_retry_write(bio);
      return 0;
    }
  }
  *written = taken;
  return 1;
}

long control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(bio);
      TlsTransport& output = outputOf(bio);
      if (!output.flush()) return 0;
      if (output.pending()) {
        BIO_set_retry_write(bio);
        return 0;
      }
      return 1;
    }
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
    transport->noteRead(asked, result > 0 && got != nullptr ? *got : 0);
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

std::size_t TlsTransport::append(const char* data, std::size_t size) {
  if (!block_) block_ = takeBlock();
  if (begin_ == end_) begin_ = end_ = 0;
  const std::size_t taken = std::min(size, kBlockSize - end_);
  std::memcpy(block_.get() + end_, data, taken);
  end_ += taken;
  return taken;
}

void TlsTransport::discard() {
  begin_ = end_ = 0;
  giveBackBlock();
}

void TlsTransport::giveBackBlock() {
  if (block_) returnBlock(std::move(block_));
  begin_ = end_ = 0;
}

}  // namespace corvex::tunnel
