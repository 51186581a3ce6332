// The relay between a client and its backend.
#include "tunnel/relay.hpp"

#include <fcntl.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "tunnel/pipe_pool.hpp"
#include "tunnel/stream_io.hpp"

namespace corvex::tunnel {

namespace {

using namespace asio::experimental::awaitable_operators;

enum class Ending { EndOfStream, Failed, NoSplice };

// Bytes asked of one splice call: the default pipe capacity.
constexpr std::size_t kSpliceChunk = 64 * 1024;

// Copies through the thread's read buffer; used for TLS on either side and
// wherever splice cannot be used.
asio::awaitable<Ending> copyLoop(ByteStream& from, ByteStream& to) {
  const std::span<char> buffer = threadBuffer();
  Step wait = from.hasBuffered() ? Step::Done : Step::WantRead;
  for (;;) {
    if (wait != Step::Done) {
      const std::error_code ec = co_await waitFor(from, wait);
      if (ec) co_return Ending::Failed;
    }
    const StepResult read = from.readSome(buffer);
    switch (read.step) {
      case Step::Done: {
        const Status written = co_await writeAll(to, buffer.first(read.bytes));
        if (written) co_return Ending::Failed;
        // A full buffer hints that more is waiting; read again before waiting.
        wait = (read.bytes == buffer.size() || from.hasBuffered()) ? Step::Done : Step::WantRead;
        break;
      }
      case Step::WantRead:
      case Step::WantWrite:
        wait = read.step;
        break;
      case Step::End:
        co_return Ending::EndOfStream;
      case Step::Failed:
        co_return Ending::Failed;
    }
  }
}

// Moves what the pipe holds on to the destination socket.
asio::awaitable<bool> drainPipe(PipeLease& pipe, ByteStream& to) {
  while (pipe.held > 0) {
    const ssize_t n = ::splice(pipe.readFd(), nullptr, to.fd(), nullptr, pipe.held,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe.held -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      const std::error_code ec = co_await waitFor(to, Step::WantWrite);
      if (ec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Zero-copy moves between two plain sockets. A pipe is borrowed only while
// bytes are on their way, so an idle relay holds none.
asio::awaitable<Ending> spliceLoop(ByteStream& from, ByteStream& to, PipePool& pool) {
  for (;;) {
    const std::error_code ec = co_await waitFor(from, Step::WantRead);
    if (ec) co_return Ending::Failed;
    std::optional<PipeLease> pipe = pool.take();
    if (!pipe) co_return Ending::NoSplice;
    for (;;) {
      const ssize_t n = ::splice(from.fd(), nullptr, pipe->writeFd(), nullptr, kSpliceChunk,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return Ending::EndOfStream;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        // The pipe is empty here, so falling back to copying loses nothing.
        if (errno == EINVAL || errno == ENOSYS) co_return Ending::NoSplice;
        co_return Ending::Failed;
      }
      pipe->held = static_cast<std::size_t>(n);
      const bool drained = co_await drainPipe(*pipe, to);
      if (!drained) co_return Ending::Failed;
    }
  }
}

asio::awaitable<Ending> moveBytes(ByteStream& from, ByteStream& to) {
  PipePool* pool = PipePool::current();
  if (pool != nullptr && !from.isTls() && !to.isTls()) {
    const Ending spliced = co_await spliceLoop(from, to, *pool);
    if (spliced != Ending::NoSplice) co_return spliced;
  }
  const Ending copied = co_await copyLoop(from, to);
  co_return copied;
}

// One direction. It never throws: the awaitable operators would otherwise
// leave the other direction waiting for a success that never comes.
asio::awaitable<void> copyDirection(ByteStream& from, ByteStream& to) {
  const Ending ending = co_await moveBytes(from, to);
  if (ending == Ending::EndOfStream) {
    const Status closed = co_await closeWrite(to);
    if (!closed) co_return;
  }
  // A failure stops the other direction too, whatever it is waiting for.
  from.abort();
  to.abort();
}

}  // namespace

asio::awaitable<void> pipeAndClose(ByteStream& client, ByteStream& backend) {
  const Status handshakeFailed = co_await handshake(client);
  if (!handshakeFailed) {
    co_await (copyDirection(backend, client) && copyDirection(client, backend));
  }
  backend.close();
  client.close();
}

}  // namespace corvex::tunnel
