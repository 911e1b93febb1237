// Expected console text of sonari3 runs.
#include "support/expected_text.h"

#include <cerrno>

#include <iconv.h>

#include <cstdio>
#include <stdexcept>

// The usage text is stored as UTF-8, like every fixed message here. usage() sends it through
// fixedErr, so a Shift JIS console gets it converted to CP932.
const char* const kUsageUtf8 =
    "モノラルをステレオに変換します.\n\n 引数に <入力ファイル名> <出力ファイル名>を\n"
    " 指定してください.\n\n 例 : sonari3  foo.wav  out.wav\n";

namespace {

std::string idField(const Bytes& c)
{
    // Takes the chunk's first four bytes, its ID, so c must hold at least four bytes. u32At(c, 4)
    // is then read as the chunk's length field.
    return std::string(c.begin(), c.begin() + 4);
}

// Lengths are shown as signed 32-bit numbers.
long shownLength(uint32_t length)
{
    // Reinterprets the bits before widening. For example, 0xFFFFFFFF shows as -1 and 0x80000000 as
    // -2147483648, while 0x7FFFFFFF stays 2147483647.
    return static_cast<long>(static_cast<int32_t>(length));
}

}  // namespace

ConsoleEncoding encodingFor(const std::string& locale)
{
    // This is a plain case-sensitive substring test. "ja_JP.UTF-8" and "ja_JP.utf8" give Utf8,
    // while "C", "ja_JP.SJIS" and "ja_JP.UTF8" all fall to ShiftJis.
    const bool utf8 =
        locale.find("UTF-8") != std::string::npos || locale.find("utf8") != std::string::npos;
    return utf8 ? ConsoleEncoding::Utf8 : ConsoleEncoding::ShiftJis;
}

std::string sjis(const std::string& utf8)
{
    // Converts from UTF-8 to CP932. A system whose iconv lacks CP932 makes every Shift JIS
    // expectation throw rather than compare against unconverted text.
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv has no CP932");
    }
    // The text is copied because iconv wants a non-const char** for its input.
    std::string in = utf8;
    // CP932 uses at most two bytes per character and UTF-8 at least one per character. Twice the
    // input plus 16 therefore always leaves room, so a single iconv call can finish.
    std::string out(in.size() * 2 + 16, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    // A character with no CP932 form makes iconv return -1. A leftover inLeft means the input was
    // not fully consumed. Either way the expectation throws with the original text.
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inLeft != 0) {
        throw std::runtime_error("text does not convert to CP932: " + utf8);
    }
    // outLeft is the unused room, so this trims the buffer to exactly the converted bytes.
    out.resize(out.size() - outLeft);
    return out;
}

Transcript::Transcript(ConsoleEncoding encoding) : encoding_(encoding) {}

// Every fixed message goes through here. UTF-8 consoles get it unchanged; others get the CP932
// bytes.
std::string Transcript::fixed(const std::string& utf8) const
{
    return encoding_ == ConsoleEncoding::Utf8 ? utf8 : sjis(utf8);
}

Transcript& Transcript::rawOut(const std::string& bytes)
{
    // Each piece is appended both to its own stream and to merged_. merged_ keeps the order of
    // calls across stdout and stderr, as a console sharing both would show it.
    out_ += bytes;
    merged_ += bytes;
    return *this;
}

Transcript& Transcript::rawErr(const std::string& bytes)
{
    err_ += bytes;
    merged_ += bytes;
    return *this;
}

Transcript& Transcript::fixedOut(const std::string& utf8)
{
    return rawOut(fixed(utf8));
}

Transcript& Transcript::fixedErr(const std::string& utf8)
{
    return rawErr(fixed(utf8));
}

Transcript& Transcript::usage()
{
    return fixedErr(kUsageUtf8);
}

Transcript& Transcript::badDelay()
{
    return fixedErr("遅延時間の指定が正しくありません.\n");
}

Transcript& Transcript::badGain()
{
    return fixedErr("エコーゲインの指定が正しくありません.\n");
}

Transcript& Transcript::notMono()
{
    return fixedErr("入力はモノラルファイルでなければなりません!\n");
}

Transcript& Transcript::cannotOpen(const std::string& path)
{
    // Only the fixed words are converted. The path is appended raw, byte for byte as given, in
    // both encodings.
    return fixedErr(" ").rawErr(path).fixedErr("をオープンできません.\n");
}

Transcript& Transcript::fileName(const std::string& path)
{
    return fixedOut("\nファイル名[").rawOut(path).fixedOut("]\n");
}

Transcript& Transcript::readFailedAt(long bytesRead)
{
    // Built up piece by piece: g++ 12 at -O3 warns falsely about " " + to_string(...).
    std::string text = " ";
    text += std::to_string(bytesRead);
    text += " で読み込み失敗.\n";
    return fixedErr(text);
}

Transcript& Transcript::noWave()
{
    return fixedErr("'WAVE' が無い.\n");
}

Transcript& Transcript::notRiff()
{
    return fixedErr("'RIFF' フォーマットでない.\n");
}

Transcript& Transcript::fmtLength(long length)
{
    return fixedErr(" \"fmt \"の長さ: " + std::to_string(length) + " [bytes]\n");
}

Transcript& Transcript::format(const FmtChunk& record)
{
    // Each value is widened to unsigned long so that 8-, 16- and 32-bit fields print through the
    // same to_string overload.
    const auto line = [](const char* label, unsigned long value, const char* unit) {
        return std::string(label) + std::to_string(value) + unit + "\n";
    };
    return fixedOut(line("             データ形式: ", record.wFormatTag, " (1 = PCM)") +
                    line("           チャンネル数: ", record.nChannels, "") +
                    line("     サンプリング周波数: ", record.nSamplesPerSec, " [Hz]") +
                    line("          バイト数 / 秒: ", record.nAvgBytesPerSec, " [bytes/sec]") +
                    line(" バイト数×チャンネル数: ", record.nBlockAlign, " [bytes]") +
                    line("    ビット数 / サンプル: ", record.wBitsPerSample, " [bits/sample]"));
}

Transcript& Transcript::pcmOnly(const std::string& hex)
{
    return fixedErr("\nこのプログラムは無圧縮PCMのみを対象とします.\n")
        .fixedErr("このwavファイルの形式は " + hex + " です．\n");
}

Transcript& Transcript::bitsOnly(int bits)
{
    return fixedErr("\nこのプログラムは8/16ビットサンプリングされたものを対象とします\n")
        .fixedErr("このwavファイルの bits/secは " + std::to_string(bits) + " です．\n");
}

Transcript& Transcript::dataLength(long length)
{
    return fixedErr("\n \"data\" の長さ: " + std::to_string(length) + " [bytes]\n");
}

Transcript& Transcript::noMemory()
{
    return fixedErr("メモリが確保できません.\n");
}

Transcript& Transcript::dataReadFailed()
{
    return fixedErr("読み込みに失敗しました.\n");
}

Transcript& Transcript::chunkLength(const std::string& id, long length)
{
    return fixedOut(" \"").rawOut(id).fixedOut("\"の長さ: " + std::to_string(length) +
                                               " [bytes]\n");
}

Transcript& Transcript::time(const std::string& shown)
{
    return fixedOut("\n 時間=" + shown + "\n");
}

Transcript& Transcript::timeUnknown()
{
    return fixedOut("\n 時間=不明\n");
}

Transcript& Transcript::duration(uint32_t dataLength, uint32_t byteRate)
{
    // A zero byte rate would divide by zero, so the time is reported as unknown instead. For
    // example, 88200 data bytes at 44100 bytes per second show as "2.000".
    if (byteRate == 0) {
        return timeUnknown();
    }
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.3f",
                  static_cast<double>(dataLength) / static_cast<double>(byteRate));
    return time(shown);
}

Transcript& Transcript::pcmFormat(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample)
{
    // Always expects the fmt length printed as 16 bytes, the size of a plain PCM record.
    return fmtLength(16).format(pcmRecord(channels, sampleRate, bitsPerSample));
}

Transcript& Transcript::report(const std::string& path, const InputFile& input)
{
    // Order matters because merged_ interleaves both streams. The order is: file name, fmt length
    // and format record on stdout, then chunks before the data, the data length, chunks after, and
    // the time. The fmt length shown is always 16.
    fileName(path).fmtLength(16).format(input.format);
    // Other chunks are listed on standard output; a "data" chunk among them is
    // reported as the data is.
    const auto listChunk = [this](const Bytes& c) {
        // A "data" chunk listed among the extra chunks goes to stderr with the data wording, like
        // the main data, instead of the generic stdout line.
        if (idField(c) == "data") {
            dataLength(shownLength(u32At(c, 4)));
        } else {
            chunkLength(idField(c), shownLength(u32At(c, 4)));
        }
    };
    for (const Bytes& c : input.before) {
        listChunk(c);
    }
    // Without data the duration is computed from 0 bytes, giving "0.000" unless the byte rate is
    // 0.
    const uint32_t dataSize = input.hasData ? static_cast<uint32_t>(input.data.size()) : 0;
    if (input.hasData) {
        dataLength(shownLength(dataSize));
    }
    for (const Bytes& c : input.after) {
        listChunk(c);
    }
    return duration(dataSize, input.format.nAvgBytesPerSec);
}

Transcript& Transcript::converted(const std::string& in, const std::string& out)
{
    return fixedOut("\nモノラルファイル [")
        .rawOut(in)
        .fixedOut("] を [")
        .rawOut(out)
        .fixedOut("] へステレオ変換しました.\n");
}

Transcript& Transcript::inputTooLarge()
{
    return fixedErr("入力データが大きすぎます.\n");
}

Transcript& Transcript::inputChanged()
{
    return fixedErr("入力ファイルが読み込みの途中で変わりました.\n");
}

Transcript& Transcript::writeOpenFailed(const std::string& path)
{
    return rawErr(path).fixedErr(" をオープンできません.\n");
}

Transcript& Transcript::cause(int error)
{
    // What each error reads as, spelt out here apart from the catalogue.
    struct Known {
        int error;
        const char* name;
        const char* sentence;
    };
    static const Known kKnown[] = {
        {ENOENT, "ENOENT", "ファイルかフォルダがありません"},
        {EACCES, "EACCES", "アクセスが許可されていません"},
        {EPERM, "EPERM", "アクセスが許可されていません"},
        {ENOSPC, "ENOSPC", "ディスクに空きがありません"},
        {EDQUOT, "EDQUOT", "ディスク使用量の上限を超えました"},
        {EROFS, "EROFS", "読み込み専用のファイルシステムです"},
        {ENAMETOOLONG, "ENAMETOOLONG", "名前が長すぎます"},
        {EISDIR, "EISDIR", "ファイルではなくフォルダです"},
        {ENOTDIR, "ENOTDIR", "パスの途中にフォルダでないものがあります"},
        {ELOOP, "ELOOP", "シンボリックリンクをたどれません"},
        {EIO, "EIO", "入出力エラーです"},
        {EMFILE, "EMFILE", "開いているファイルが多すぎます"},
        {ENFILE, "ENFILE", "開いているファイルが多すぎます"},
        {ENOMEM, "ENOMEM", "メモリが足りません"},
        {EEXIST, "EEXIST", "同じ名前のファイルがあります"},
        {EFBIG, "EFBIG", "ファイルが大きすぎます"},
        {EBUSY, "EBUSY", "ほかのプログラムが使用中です"},
        {ETXTBSY, "ETXTBSY", "ほかのプログラムが使用中です"},
        {EAGAIN, "EAGAIN", "ほかのプログラムが使用中です"},
        {ENXIO, "ENXIO", "デバイスがありません"},
        {ENODEV, "ENODEV", "デバイスがありません"},
        {EOPNOTSUPP, "EOPNOTSUPP", "ファイルシステムがこの操作に対応していません"},
        {EXDEV, "EXDEV", "ファイルシステムがこの操作に対応していません"},
        {EINVAL, "EINVAL", "ファイルシステムがこの操作に対応していません"},
        {EILSEQ, "EILSEQ", "名前が正しくありません"},
        {ESTALE, "ESTALE", "ネットワーク上のファイルが見えなくなりました"},
        {EPIPE, "EPIPE", "出力先のパイプを読むプログラムが終わっています"},
    };
    // This is a linear search in table order. An errno missing from the table falls through to the
    // numeric sentence below.
    for (const Known& known : kKnown) {
        if (known.error == error) {
            return fixedErr(std::string("原因: ") + known.sentence + " (" + known.name + ")\n");
        }
    }
    return fixedErr("原因: システムがエラー " + std::to_string(error) + " を返しました\n");
}

Transcript& Transcript::cause(OwnCause own)
{
    switch (own) {
    case OwnCause::IsInput:
        return fixedErr("原因: 出力が入力ファイルそのものです\n");
    case OwnCause::IsConsole:
        return fixedErr("原因: 出力がこのプログラムの標準出力か標準エラー出力です\n");
    case OwnCause::EmptyPath:
        return fixedErr("原因: ファイル名が空です\n");
    case OwnCause::PathTooLong:
        return fixedErr("原因: パスが長すぎて扱えません\n");
    case OwnCause::LinkChanged:
        return fixedErr("原因: 出力のシンボリックリンクがたどる途中で変わりました\n");
    case OwnCause::EndsEarly:
        return fixedErr("原因: ファイルがそこで終わっています\n");
    case OwnCause::DataBeyondEnd:
        return fixedErr("原因: ファイルが \"data\" の長さより前に終わっています\n");
    case OwnCause::EmptyData:
        return fixedErr("原因: \"data\" チャンクがないか, 空です\n");
    case OwnCause::LockBusy:
        return fixedErr("原因: ほかの実行が出力のロックを 3 秒以上放しません\n");
    case OwnCause::Replaced:
        return fixedErr(
            "原因: 出力ファイルが実行中にほかのファイルに置き換えられたか, 移されました\n");
    case OwnCause::Changed:
        return fixedErr("原因: 出力ファイルに実行中にほかのプログラムが書き込みました\n");
    case OwnCause::AppendOnlyTemp:
        return fixedErr("原因: 一時フォルダは名前を消せないフォルダ (追記専用) です\n");
    }
    // Reached only for a value outside the listed enumerators; nothing is added then.
    return *this;
}

Transcript& Transcript::cause(const ExpectedCause& expected)
{
    // An own cause takes precedence over error. Otherwise an error of 0 adds no cause line at all.
    if (expected.own) {
        return cause(expected.reason);
    }
    return expected.error == 0 ? *this : cause(expected.error);
}

Transcript& Transcript::version(const std::string& version)
{
    // The version line is raw ASCII-only text in both encodings, so it is never converted.
    return rawOut("sonari3 " + version + "\n");
}

Transcript& Transcript::writeFailed()
{
    return fixedErr("書き込みにに失敗しました.\n");
}

Transcript& Transcript::leftOver(const std::string& path)
{
    // Split into three calls so the path in the middle stays raw while the surrounding words are
    // converted.
    fixedErr("消せなかったファイルが ");
    rawErr(path);
    return fixedErr(" に残っています.\n");
}

Transcript& Transcript::oldKept(const std::string& out, const std::string& kept)
{
    // The out and kept paths are both raw; only the joining phrases depend on the console
    // encoding.
    rawErr(out);
    fixedErr(" は書きかけのままです. 元の内容は ");
    rawErr(kept);
    return fixedErr(" にあります.\n");
}

Transcript& Transcript::movedAside(const std::string& out, const std::string& aside)
{
    rawErr(out);
    fixedErr(" には変換したファイルが, そこにあったファイルは ");
    rawErr(aside);
    return fixedErr(" にあります.\n");
}

Transcript& Transcript::dataWriteError()
{
    return fixedErr("wavDataWriteでエラー発生.\n");
}

Transcript& Transcript::conversion(const std::string& in, const std::string& out,
                                   const InputFile& input)
{
    // Expects the whole file report for the input path twice in a row, then the conversion line
    // naming both paths. The argument out appears only in that last line.
    return report(in, input).report(in, input).converted(in, out);
}
