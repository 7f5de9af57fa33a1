/*
 * Opens a private PipeWire connection and an input stream aimed at one source node, offering only
 * BGRA, and passes each frame to a caller's handler. The stream's process callback captures a
 * reference to Impl, which the reader owns, so the Impl address stays fixed for the stream's life.
 * Each process call dequeues one buffer, checks its chunk against the negotiated size, hands over
 * a pixel view and presentation time, and then requeues the buffer. The destructor destroys the
 * stream under the connection lock before dropping the connection.
 */
#include "platform/vcam/pipewire_reader.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>

#include "platform/vcam/pipewire_connection.h"
#include "platform/vcam/pipewire_stream.h"

namespace vorlane::vcam {

using detail::PipeWireConnection;
using detail::PipeWireStream;
using detail::StreamState;

namespace {
constexpr PixelFormat kReaderFormats[] = {PixelFormat::bgra};
}  // namespace

struct PipeWireFrameReader::Impl {
  std::shared_ptr<PipeWireConnection> connection;
  std::unique_ptr<PipeWireStream> stream;
  FrameHandler onFrame;

  void process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream->stream());
    if (buffer == nullptr) {
      return;
    }
    const spa_data& data = buffer->buffer->datas[0];
    auto format = stream->format();
    if (format && data.data != nullptr && data.maxsize > 0 && data.chunk != nullptr &&
        data.chunk->size > 0) {
      const size_t rowBytes = static_cast<size_t>(format->width) * 4;
      const size_t stride =
          data.chunk->stride > 0 ? static_cast<size_t>(data.chunk->stride) : rowBytes;
      // Wraps the chunk offset into the buffer, so the bounds test below compares against maxsize.
      const size_t offset = data.chunk->offset % data.maxsize;
      // The last row needs only rowBytes and not a full stride, so padding after it is not
      // required: for 1920 x 1080 with stride 7680 this is 7680 * 1079 + 7680 = 8294400.
      const size_t needed = stride * static_cast<size_t>(format->height - 1) + rowBytes;
      if (stride >= rowBytes && data.chunk->size >= needed && offset + needed <= data.maxsize) {
        uint64_t pts = 0;
        if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(
                buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
          // Zero or negative timestamps become 0, which the handler reads as no time.
          pts = header->pts > 0 ? static_cast<uint64_t>(header->pts) : 0;
        }
        onFrame(FrameView{static_cast<const uint8_t*>(data.data) + offset, stride, format->width,
                          format->height},
                pts);
      }
    }
    // Runs even when the frame was skipped, so the buffer goes back to the stream.
    pw_stream_queue_buffer(stream->stream(), buffer);
  }
};

PipeWireFrameReader::PipeWireFrameReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireFrameReader::~PipeWireFrameReader() {
  {
    // The block ends the lock before the connection it refers to is released.
    PipeWireConnection::Lock lock(*impl_->connection);
    impl_->stream.reset();
  }
  impl_->connection.reset();
}

Result<std::unique_ptr<PipeWireFrameReader>, VcamError> PipeWireFrameReader::open(
    ObjectId sourceSerial, FrameHandler onFrame) {
  auto connection = PipeWireConnection::open("vorlane-reader");
  if (!connection) {
    return fail(connection.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->connection = connection.value();
  impl->onFrame = std::move(onFrame);
  // Built with new because the constructor is private.
  std::unique_ptr<PipeWireFrameReader> reader(new PipeWireFrameReader(std::move(impl)));
  Impl& state = *reader->impl_;

  // Declared after reader, so on a failed return the lock is released before the reader's
  // destructor takes it again.
  PipeWireConnection::Lock lock(*state.connection);
  PipeWireStream::Callbacks callbacks;
  callbacks.process = [&state] { state.process(); };
  state.stream = std::make_unique<PipeWireStream>(
      state.connection, "Vorlane reader",
      PropertyMap{{PW_KEY_MEDIA_TYPE, "Video"},
                  {PW_KEY_MEDIA_CATEGORY, "Capture"},
                  {PW_KEY_MEDIA_ROLE, "Camera"},
                  {PW_KEY_TARGET_OBJECT, std::to_string(sourceSerial)},
                  {PW_KEY_NODE_DONT_RECONNECT, "true"}},
      std::move(callbacks));
  if (!state.stream->valid()) {
    return fail(VcamError::fromErrno(-ENOMEM, "no stream"));
  }
  PipeWireStream::Options options;
  options.output = false;
  options.autoconnect = true;
  options.formats = kReaderFormats;
  if (int result = state.stream->connect(options); result < 0) {
    return fail(VcamError::fromErrno(result, "connect"));
  }
  return reader;
}

}  // namespace vorlane::vcam
