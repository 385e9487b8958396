/*
 * Turns bytes into Base64 text and back, in memory or from a whole file. The encode overloads all
 * end in the one that takes a pointer and a size, and both decode overloads end in a Decoder built
 * for that call, so calls share no mutable state. Results grow in a local string that is swapped
 * into output as the last step: a failed call leaves output as it was, and the input may live in
 * that same string.
 */
#include <core/Base64.hpp>

#include <cerrno>
#include <cstdint>

#include <core/FileSerializer.hpp>
#include <core/StringUtils.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {
namespace base64 {

namespace {

using Byte = std::uint8_t;

// The index is the six-bit value, so one string serves encoding directly and fills the decoding
// table; "=" sits at 64, beyond any six-bit index.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// Lies outside the stored positions 0 to 64, so it can mark every byte that is not in the
// alphabet, line breaks and spaces included.
const Byte kInvalid = 0xFF;
const char kPadding = '=';

class Decoder
{
public:
   Decoder()
   {
      for (Byte& entry : table_)
         entry = kInvalid;
      for (Byte position = 0; kAlphabet[position] != '\0'; ++position)
         table_[static_cast<unsigned char>(kAlphabet[position])] = position;
   }

   Error operator()(const Byte* data, std::size_t size, std::string* output) const
   {
      if (size % 4 != 0)
      {
         Error error = systemError(EILSEQ, ERROR_LOCATION);
         error.addProperty("reason",
                           "string length " + std::to_string(size) + " is not a multiple of 4");
         return error;
      }

      std::string result;
      // An upper bound at first: 8 characters give 6, and padding in the last group takes off 1 or
      // 2.
      std::size_t length = size * 3 / 4;
      result.reserve(length);

      Byte d[4];
      // The strict comparison leaves the last four characters to the code below: with size 8 only
      // group 0 runs here, with size 4 or 0 none does.
      for (std::size_t group = 0; group + 4 < size; group += 4)
      {
         for (int i = 0; i < 4; ++i)
         {
            Error error = lookUp(data[group + i], &d[i]);
            if (error)
               return error;
         }
         appendFullGroup(d, &result);
      }

      if (size > 0)
      {
         // The last group ends the data at its first padding character.
         const Byte* last = data + size - 4;
         Error error = lookUp(last[0], &d[0]);
         if (!error)
            error = lookUp(last[1], &d[1]);
         if (error)
            return error;
         result.push_back(static_cast<char>((d[0] << 2) | (d[1] >> 4)));

         if (last[2] == kPadding)
         {
            // "TQ==" starts with length 3 and ends with 1, the byte pushed above: (19 << 2) | (16
            // >> 4) is 77, "M".
            length -= 2;
         }
         else
         {
            error = lookUp(last[2], &d[2]);
            if (error)
               return error;
            result.push_back(static_cast<char>((d[1] << 4) | (d[2] >> 2)));

            if (last[3] == kPadding)
            {
               length -= 1;
            }
            else
            {
               error = lookUp(last[3], &d[3]);
               if (error)
                  return error;
               result.push_back(static_cast<char>((d[2] << 6) | d[3]));
            }
         }
      }

      // The bytes pushed already number length; if the subtractions above fell out of step, this
      // would cut data or append zero bytes.
      result.resize(length);
      output->swap(result);
      return Success();
   }

private:
   Error lookUp(Byte byte, Byte* pValue) const
   {
      Byte value = table_[byte];
      if (value == kInvalid)
      {
         Error error = systemError(EILSEQ, ERROR_LOCATION);
         error.addProperty("reason", std::string("invalid byte '") + static_cast<char>(byte) + "'");
         return error;
      }
      *pValue = value;
      return Success();
   }

   // A "=" outside the last group counts as 64, whose bits spill into the
   // neighbouring bytes; each output byte keeps its low 8 bits.
   static void appendFullGroup(const Byte* d, std::string* pResult)
   {
      pResult->push_back(static_cast<char>((d[0] << 2) | (d[1] >> 4)));
      pResult->push_back(static_cast<char>((d[1] << 4) | (d[2] >> 2)));
      pResult->push_back(static_cast<char>((d[2] << 6) | d[3]));
   }

   Byte table_[256];
};

} // anonymous namespace

Error encode(const std::string& input, std::string* output)
{
   return encode(input.data(), input.size(), output);
}

Error encode(const char* data, std::size_t size, std::string* output)
{
   // Where char is signed, a byte from 0x80 up would shift to a negative index into kAlphabet.
   const Byte* bytes = reinterpret_cast<const Byte*>(data);
   std::string result;
   result.reserve(4 * ((size + 2) / 3));

   std::size_t i = 0;
   for (; i + 3 <= size; i += 3)
   {
      result.push_back(kAlphabet[bytes[i] >> 2]);
      result.push_back(kAlphabet[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)]);
      result.push_back(kAlphabet[((bytes[i + 1] & 15) << 2) | (bytes[i + 2] >> 6)]);
      result.push_back(kAlphabet[bytes[i + 2] & 63]);
   }

   // Leaves 0, 1 or 2 bytes; with 0 neither branch runs and no padding is written.
   std::size_t left = size - i;
   if (left == 1)
   {
      result.push_back(kAlphabet[bytes[i] >> 2]);
      result.push_back(kAlphabet[(bytes[i] & 3) << 4]);
      result.append(2, kPadding);
   }
   else if (left == 2)
   {
      // "Ma" gives the values 19, 22 and 4, hence "TWE=".
      result.push_back(kAlphabet[bytes[i] >> 2]);
      result.push_back(kAlphabet[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)]);
      result.push_back(kAlphabet[(bytes[i + 1] & 15) << 2]);
      result.push_back(kPadding);
   }

   output->swap(result);
   return Success();
}

Error encode(const FilePath& file, std::string* output)
{
   std::string contents;
   Error error =
      readStringFromFile(file, &contents, string_utils::LineEndingPassthrough, 0, 0, 0, 0);
   if (error)
      return error;
   return encode(contents, output);
}

Error decode(const std::string& input, std::string* output)
{
   return decode(input.data(), input.size(), output);
}

Error decode(const char* data, std::size_t size, std::string* output)
{
   return Decoder()(reinterpret_cast<const Byte*>(data), size, output);
}

} // namespace base64
} // namespace core
} // namespace tavrind
