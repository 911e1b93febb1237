// The catalogue of every text the program writes to the console.
#pragma once

#include <cstddef>

// One identifier per text. The texts are printf formats in UTF-8; console.h writes
// them in the console's encoding.
enum class Text {
    Usage,
    BadDelay,
    BadGain,
    NotMono,
    InputTooLarge,
    NoMemory,
    InputChanged,
    Converted,
    ReadOpenFailed,
    FileName,
    ReadFailedAt,
    NoWave,
    NotRiff,
    FmtLength,
    DataLength,
    ChunkLength,
    DataReadFailed,
    Time,
    TimeUnknown,
    FormatTag,
    Channels,
    SampleRate,
    ByteRate,
    BlockAlign,
    BitsPerSample,
    PcmOnly,
    FormatIs,
    BitsOnly,
    BitsIs,
    WriteOpenFailed,
    // The header of the output could not be written. The program never prints it:
    // the header waits in the output's buffer, and a failure to write it out is
    // reported with the first sample bytes, as WriteFailed and DataWriteError.
    HeaderWriteFailed,
    DataWriteError,
    WriteFailed,
    LeftOver,
    MovedAside,
    OldKept,
};

inline constexpr size_t kTextCount = static_cast<size_t>(Text::OldKept) + 1;

// The UTF-8 format of a text; null for a value outside the enumeration. One case per
// text and no default, so that a text without a case fails the build (-Wswitch).
// It is constexpr so that calls can be checked against the format when compiled.
constexpr const char* textFormat(Text text)
{
    switch (text) {
    case Text::Usage:
        return "モノラルをステレオに変換します.\n\n 引数に <入力ファイル名> <出力ファイル名>を\n"
               " 指定してください.\n\n 例 : sonari3  foo.wav  out.wav\n";
    case Text::BadDelay:
        return "遅延時間の指定が正しくありません.\n";
    case Text::BadGain:
        return "エコーゲインの指定が正しくありません.\n";
    case Text::NotMono:
        return "入力はモノラルファイルでなければなりません!\n";
    case Text::InputTooLarge:
        return "入力データが大きすぎます.\n";
    case Text::NoMemory:
        return "メモリが確保できません.\n";
    case Text::InputChanged:
        return "入力ファイルが読み込みの途中で変わりました.\n";
    case Text::Converted:
        return "\nモノラルファイル [%s] を [%s] へステレオ変換しました.\n";
    case Text::ReadOpenFailed:
        return " %sをオープンできません.\n";
    case Text::FileName:
        return "\nファイル名[%s]\n";
    case Text::ReadFailedAt:
        return " %ld で読み込み失敗.\n";
    case Text::NoWave:
        return "'WAVE' が無い.\n";
    case Text::NotRiff:
        return "'RIFF' フォーマットでない.\n";
    case Text::FmtLength:
        return " \"fmt \"の長さ: %ld [bytes]\n";
    case Text::DataLength:
        return "\n \"data\" の長さ: %ld [bytes]\n";
    case Text::ChunkLength:
        return " \"%c%c%c%c\"の長さ: %ld [bytes]\n";
    case Text::DataReadFailed:
        return "読み込みに失敗しました.\n";
    case Text::Time:
        return "\n 時間=%.3f\n";
    case Text::TimeUnknown:
        return "\n 時間=不明\n";
    case Text::FormatTag:
        return "             データ形式: %u (1 = PCM)\n";
    case Text::Channels:
        return "           チャンネル数: %u\n";
    case Text::SampleRate:
        return "     サンプリング周波数: %lu [Hz]\n";
    case Text::ByteRate:
        return "          バイト数 / 秒: %lu [bytes/sec]\n";
    case Text::BlockAlign:
        return " バイト数×チャンネル数: %u [bytes]\n";
    case Text::BitsPerSample:
        return "    ビット数 / サンプル: %u [bits/sample]\n";
    case Text::PcmOnly:
        return "\nこのプログラムは無圧縮PCMのみを対象とします.\n";
    case Text::FormatIs:
        return "このwavファイルの形式は %04X です．\n";
    case Text::BitsOnly:
        return "\nこのプログラムは8/16ビットサンプリングされたものを対象とします\n";
    case Text::BitsIs:
        return "このwavファイルの bits/secは %d です．\n";
    case Text::WriteOpenFailed:
        return "%s をオープンできません.\n";
    case Text::HeaderWriteFailed:
        return "ヘッダを書き込めません: %s\n";
    case Text::DataWriteError:
        return "wavDataWriteでエラー発生.\n";
    case Text::WriteFailed:
        return "書き込みにに失敗しました.\n";
    case Text::LeftOver:
        return "消せなかったファイルが %s に残っています.\n";
    case Text::MovedAside:
        return "%s には変換したファイルが, そこにあったファイルは %s にあります.\n";
    case Text::OldKept:
        return "%s は書きかけのままです. 元の内容は %s にあります.\n";
    }
    return nullptr;
}
