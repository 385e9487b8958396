// Streamed file bodies: the file read one piece at a time, optionally
// compressed on the fly with zlib, so that memory stays bounded by the piece
// size whatever the file's size.
#include <core/http/StreamResponse.hpp>

#include <cstring>
#include <istream>
#include <string>

#include <zlib.h>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Status.hpp>

#include "HtmlPadding.hpp"

namespace tavrind {
namespace core {
namespace http {

namespace {

// Hands out the file's bytes one piece per nextBuffer call, then a null pointer once they are used
// up. totalRead_ is both the offset of the next read and the count of bytes given out, padding
// included. initialize must succeed first, because it fills stream_.
class FileStreamResponse : public StreamResponse
{
public:
   FileStreamResponse(const FilePath& file, std::int64_t bufferSize, bool padding)
      : file_(file), bufferSize_(bufferSize), padding_(padding), totalRead_(0)
   {}

   const FilePath& file() const { return file_; }

   Error initialize() override { return file_.openForRead(stream_); }

   std::shared_ptr<StreamBuffer> nextBuffer() override
   {
      // The array passes to the returned StreamBuffer, so it cannot be reused between calls. The
      // last piece keeps the full allocation but carries its shorter count.
      std::unique_ptr<char[]> data(new char[static_cast<std::size_t>(bufferSize_)]);
      stream_->read(data.get(), bufferSize_);
      const std::streamsize count = stream_->gcount();

      totalRead_ += count;
      // A read that hits the end sets the eof and fail bits, and with those set the seek and later
      // reads would fail. Clearing them first leaves the stream usable at the next offset.
      stream_->clear();
      stream_->seekg(totalRead_, std::ios::beg);

      if (count > 0)
         return std::make_shared<StreamBuffer>(std::move(data), static_cast<std::size_t>(count));

      // Reached once a read yields nothing, so the padding follows the last file byte. A file of
      // 100 bytes gets kMinimumHtmlSize - 100 characters '0', and an empty one gets the full
      // minimum.
      if (padding_ && totalRead_ < static_cast<std::int64_t>(kMinimumHtmlSize))
      {
         const std::size_t size = kMinimumHtmlSize - static_cast<std::size_t>(totalRead_);
         std::unique_ptr<char[]> zeros(new char[size]);
         std::memset(zeros.get(), '0', size);
         // Counting the padding as read makes the next call fail the size test and return null, so
         // it is sent once.
         totalRead_ += static_cast<std::int64_t>(size);
         return std::make_shared<StreamBuffer>(std::move(zeros), size);
      }
      return std::shared_ptr<StreamBuffer>();
   }

private:
   FilePath file_;
   std::shared_ptr<std::istream> stream_;
   std::int64_t bufferSize_;
   bool padding_;
   std::int64_t totalRead_;
};

// Pulls pieces from a FileStreamResponse and returns their deflated form. Output and input pieces
// do not pair up: one call may swallow several inputs before zlib emits bytes, and one input may
// fill several outputs.
class ZlibCompressionStreamResponse : public StreamResponse
{
public:
   enum Format
   {
      Gzip = 0,
      Deflate = 1
   };

   ZlibCompressionStreamResponse(const std::shared_ptr<FileStreamResponse>& source,
                                 std::int64_t bufferSize, Format format)
      : source_(source), bufferSize_(bufferSize), format_(format), finished_(false)
   {}

   Error initialize() override
   {
      Error error = source_->initialize();
      if (error)
         return error;

      // A zeroed state with the default allocator; deflateEnd is harmless on
      // a state that never got initialised.
      compressor_.reset(new z_stream(), [](z_stream* stream) {
         deflateEnd(stream);
         delete stream;
      });
      // 15 asks zlib for a 32 KB window in the zlib wrapper; adding 16, which makes 31, selects
      // the gzip wrapper instead.
      const int windowBits = format_ == Gzip ? 31 : 15;
      const int result =
         deflateInit2(compressor_.get(), 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
      if (result != Z_OK)
         return systemError(result, "ZLib initialization error", ERROR_LOCATION);
      return Success();
   }

   std::shared_ptr<StreamBuffer> nextBuffer() override
   {
      if (finished_)
         return std::shared_ptr<StreamBuffer>();

      const std::size_t size = static_cast<std::size_t>(bufferSize_);
      std::unique_ptr<char[]> output(new char[size]);
      compressor_->next_out = reinterpret_cast<Bytef*>(output.get());
      compressor_->avail_out = static_cast<uInt>(size);
      int flush = Z_NO_FLUSH;

      for (;;)
      {
         // deflate's input still points into a pending piece it has not fully
         // consumed; it is kept alive here until it has.
         std::shared_ptr<StreamBuffer> input = std::move(pending_);
         // When a pending piece was moved in, next_in and avail_in still describe its unread rest
         // and must not be set again.
         if (!input)
         {
            input = source_->nextBuffer();
            if (input)
            {
               compressor_->next_in = reinterpret_cast<Bytef*>(input->data.get());
               compressor_->avail_in = static_cast<uInt>(input->size);
            }
            else
            {
               compressor_->next_in = nullptr;
               compressor_->avail_in = 0;
               // flush is local: if the closing bytes overflow this output, the next call asks the
               // source again, gets null again and resumes with Z_FINISH.
               flush = Z_FINISH;
            }
         }

         const int result = deflate(compressor_.get(), flush);
         if (result == Z_STREAM_ERROR)
         {
            log::logErrorMessage("Could not compress file " + source_->file().getAbsolutePath() +
                                    " - zlib stream error",
                                 ERROR_LOCATION);
            return std::shared_ptr<StreamBuffer>();
         }

         // With a 4096-byte output and 4000 left in avail_out, 96 bytes were produced. Zero before
         // the end of the stream means zlib is still buffering, so the loop feeds it more.
         const std::size_t produced = size - compressor_->avail_out;
         if (compressor_->avail_in > 0)
            pending_ = input;

         if (result == Z_STREAM_END)
            finished_ = true;
         if (produced != 0)
            return std::make_shared<StreamBuffer>(std::move(output), produced);
         if (finished_)
            return std::shared_ptr<StreamBuffer>(); // the end fell on a piece boundary
      }
   }

private:
   std::shared_ptr<FileStreamResponse> source_;
   std::int64_t bufferSize_;
   Format format_;
   std::shared_ptr<z_stream> compressor_;
   std::shared_ptr<StreamBuffer> pending_;
   bool finished_;
};

// The comparison is exact, so a type outside this list, image/png for example, counts as
// compressible.
bool isCompressible(const std::string& contentType)
{
   for (const char* archive : {"application/x-gzip", "application/zip", "application/x-bzip",
                               "application/x-bzip2", "application/x-tar"})
      if (contentType == archive)
         return false;
   return true;
}

} // anonymous namespace

void Response::setStreamFile(const FilePath& file, const Request& request, std::int64_t bufferSize)
{
   // A piece size below one byte would never make progress.
   if (bufferSize < 1)
      bufferSize = 4096;

   const std::string contentType = file.getMimeContentType("application/octet-stream");
   setContentType(contentType);

   const bool compressible = isCompressible(contentType);
   bool compress = false;
   ZlibCompressionStreamResponse::Format format = ZlibCompressionStreamResponse::Gzip;
   if (compressible && request.acceptsEncoding("gzip"))
   {
      setContentEncoding("gzip");
      compress = true;
   }
   else if (compressible && request.acceptsEncoding("deflate"))
   {
      setContentEncoding("deflate");
      compress = true;
      format = ZlibCompressionStreamResponse::Deflate;
   }
   setHeader("Transfer-Encoding", "chunked");

   const bool padding = needsHtmlPadding(request, file);

   auto fileStream = std::make_shared<FileStreamResponse>(file, bufferSize, padding);
   if (compress)
      streamResponse_ =
         std::make_shared<ZlibCompressionStreamResponse>(fileStream, bufferSize, format);
   else
      streamResponse_ = fileStream;

   // Opening here, before a body piece is requested, lets a failure still become a 500 status. The
   // stream is then dropped, and the chunked header with it.
   Error error = streamResponse_->initialize();
   if (error)
   {
      setError(status::InternalServerError, error.getMessage());
      streamResponse_.reset();
      removeHeader("Transfer-Encoding");
   }
}

} // namespace http
} // namespace core
} // namespace tavrind
