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
    // The version line of --version.
    Version,
    // The line after a failure's text that says why: the system's error by its
    // name, or a reason of the program's own.
    CauseNotFound,
    CauseDenied,
    CauseNoSpace,
    CauseQuota,
    CauseReadOnly,
    CauseNameTooLong,
    CauseIsFolder,
    CauseNotFolder,
    CauseLinks,
    CauseInputOutput,
    CauseTooManyFiles,
    CauseNoMemory,
    CauseExists,
    CauseTooBig,
    CauseBusy,
    CauseNoDevice,
    CauseUnsupported,
    CauseInvalidName,
    CauseStale,
    CauseBrokenPipe,
    CauseOther,
    CauseIsInput,
    CauseIsConsole,
    CauseEmptyPath,
    CausePathTooLong,
    CauseLinkChanged,
    CauseEndsEarly,
    CauseDataBeyondEnd,
    CauseEmptyData,
    CauseLockBusy,
    CauseReplaced,
    CauseChanged,
    CauseAppendOnlyTemp,
};

inline constexpr size_t kTextCount = static_cast<size_t>(Text::CauseAppendOnlyTemp) + 1;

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
    case Text::Version:
        return "sonari3 %s\n";
    case Text::CauseNotFound:
        return "原因: ファイルかフォルダがありません (%s)\n";
    case Text::CauseDenied:
        return "原因: アクセスが許可されていません (%s)\n";
    case Text::CauseNoSpace:
        return "原因: ディスクに空きがありません (%s)\n";
    case Text::CauseQuota:
        return "原因: ディスク使用量の上限を超えました (%s)\n";
    case Text::CauseReadOnly:
        return "原因: 読み込み専用のファイルシステムです (%s)\n";
    case Text::CauseNameTooLong:
        return "原因: 名前が長すぎます (%s)\n";
    case Text::CauseIsFolder:
        return "原因: ファイルではなくフォルダです (%s)\n";
    case Text::CauseNotFolder:
        return "原因: パスの途中にフォルダでないものがあります (%s)\n";
    case Text::CauseLinks:
        return "原因: シンボリックリンクをたどれません (%s)\n";
    case Text::CauseInputOutput:
        return "原因: 入出力エラーです (%s)\n";
    case Text::CauseTooManyFiles:
        return "原因: 開いているファイルが多すぎます (%s)\n";
    case Text::CauseNoMemory:
        return "原因: メモリが足りません (%s)\n";
    case Text::CauseExists:
        return "原因: 同じ名前のファイルがあります (%s)\n";
    case Text::CauseTooBig:
        return "原因: ファイルが大きすぎます (%s)\n";
    case Text::CauseBusy:
        return "原因: ほかのプログラムが使用中です (%s)\n";
    case Text::CauseNoDevice:
        return "原因: デバイスがありません (%s)\n";
    case Text::CauseUnsupported:
        return "原因: ファイルシステムがこの操作に対応していません (%s)\n";
    case Text::CauseInvalidName:
        return "原因: 名前が正しくありません (%s)\n";
    case Text::CauseStale:
        return "原因: ネットワーク上のファイルが見えなくなりました (%s)\n";
    case Text::CauseBrokenPipe:
        return "原因: 出力先のパイプを読むプログラムが終わっています (%s)\n";
    case Text::CauseOther:
        return "原因: システムがエラー %d を返しました\n";
    case Text::CauseIsInput:
        return "原因: 出力が入力ファイルそのものです\n";
    case Text::CauseIsConsole:
        return "原因: 出力がこのプログラムの標準出力か標準エラー出力です\n";
    case Text::CauseEmptyPath:
        return "原因: ファイル名が空です\n";
    case Text::CausePathTooLong:
        return "原因: パスが長すぎて扱えません\n";
    case Text::CauseLinkChanged:
        return "原因: 出力のシンボリックリンクがたどる途中で変わりました\n";
    case Text::CauseEndsEarly:
        return "原因: ファイルがそこで終わっています\n";
    case Text::CauseDataBeyondEnd:
        return "原因: ファイルが \"data\" の長さより前に終わっています\n";
    case Text::CauseEmptyData:
        return "原因: \"data\" チャンクがないか, 空です\n";
    case Text::CauseLockBusy:
        return "原因: ほかの実行が出力のロックを 3 秒以上放しません\n";
    case Text::CauseReplaced:
        return "原因: 出力ファイルが実行中にほかのファイルに置き換えられたか, 移されました\n";
    case Text::CauseChanged:
        return "原因: 出力ファイルに実行中にほかのプログラムが書き込みました\n";
    case Text::CauseAppendOnlyTemp:
        return "原因: 一時フォルダは名前を消せないフォルダ (追記専用) です\n";
    }
    return nullptr;
}
