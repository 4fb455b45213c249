/*
 * Supplies two fixed blocks of Chinese prompt text, one on the script runtime and one on terminal
 * commands. Both functions take no input and touch no state, so the wording is the same on each
 * call. The model acts on these statements, so they have to change together with the behaviour
 * they describe.
 */
#include "binary/qvworker/tool/QvPromptNotes.h"

// Covers module imports, built-in names, globals available without import, and what keeps a
// process alive. The module names and the type declaration path are instructions the model will
// follow literally, so a renamed module needs its entry changed here too.
std::string qvTsRuntimeNotes()
{
    // Adjacent literals join into one string with nothing added between them. A bullet ends where
    // its literal contains the line feed, and a literal without one runs straight on into the
    // next, so splitting or moving a piece can merge two bullets.
    return "TypeScript 运行时边界(本工程跑在 Qv 定制运行时上, 不是 Node; 下面几条与 Node 不同):\n"
           "  - 只支持 ESM: 没有 require, 也不认 module.exports / exports。\n"
           "  - 内置模块直接写裸名(写 'node:http' 也认)。⭐ 一个名字 = 一个包目录, "
           "**默认导入与具名导入都能用**(以前成员只能挂在模块对象上, 写成具名导入会运行期报错):\n"
           "      import http from 'http';                  import { createServer } from 'http';\n"
           "      import { DatabaseSync } from 'sqlite';    import fs from 'node:fs';\n"
           "    内置名: net / dgram / http / mqtt / ws / url / events / fs / path / process / crypto / buffer / os / "
           "serialport / modbus / sqlite / stream / worker_threads / audio(控件另有 widget; computer use 另有 "
           "computeruse —— 这两个只有具名导出, 没有 default)。\n"
           "    宿主能力包(看 exe 编没编, 都能 import, 但要先问 available()): cv(OpenCV 图像处理, OpenCV.js 形状) / "
           "onnx(ONNX 推理) / audio(录音/放音/WAV/重采样: audio.record() / play() / wavRead() / transcode())。\n"
           "  - worker_threads(与 Node 同名): `import { Worker, isMainThread, threadId } from 'worker_threads'`; "
           "worker 侧用 `import { parentPort, workerData } from 'worker_threads'` 的 parentPort.on('message') / "
           "parentPort.postMessage; 入口脚本按**运行根**解析(写 './helper/x.js' 或 'helper/x.js' 都行)。\n"
           "  - Web 标准全局与 Node 一致, 运行时启动即有(**不用 import**): fetch / Headers / Response / WebSocket / "
           "URL / URLSearchParams / EventEmitter / Buffer / TextEncoder / TextDecoder / atob / "
           "btoa(EventEmitter/Buffer 是 Node 的, 本运行时也挂全局; 编码靠 Uint8Array.toHex/toBase64)。\n"
           "  - 想查某个名字有哪些成员: 直接读工程里的 js_wrapper/<名字>/types/index.d.ts(裸名声明在同目录 "
           "ambient.d.ts; 目录名就是 import 的名字, 不确定就 read_file/search_file 找它)。\n"
           "  - 自己的模块用相对路径: `import { foo } from './foo'`(扩展名可省, 按运行根目录解析)。\n"
           "  - 退出/保活(Node 的 handle ref 语义, 与 Node 一致): 打开着的套接字/服务端(监听中、连接中)、ref "
           "着的定时器、跑着的 worker、连着的 modbus 连接、**在途的异步请求(fetch / modbus 读写的 promise "
           "还没结算)**都算「有事要等」, 进程不会退出(与真 Node 实测一致: 只发一个 fetch 不 await 也会等到回包); "
           "全部收掉才退。服务端/连接/worker 用完记得 close()/terminate() —— **不收进程就不会退出**; "
           "确实想让某个句柄不吊住进程(例如临时探针、常驻后台服务)就对它调 "
           "unref()(socket/server/WebSocket/worker/modbus/Timeout 都有)。\n";
}

// Tells the model which shell syntax works, when a command returns and what carries over between
// commands. The points depend on each other: since every command starts at the workspace root, a
// directory change must be joined to the command that needs it, and since background output is
// dropped unless redirected, a service needs a log file to be read later.
std::string qvTerminalRunNotes()
{
    // Quotes inside the examples are escaped for C++ alone; the model sees plain quotation marks.
    return "命令语法: **bash 子集**(POSIX shell) —— 管道 / 重定向 / 通配符 / 变量 / `$( )` / heredoc 都是标准 bash "
           "写法。\n"
           "  - 能用: 管道 `|`、重定向 `> >> 2>&1`、串联 `&& || ;`、通配符 `* ?`、变量 `$VAR` / `${VAR}`、`$( )` / "
           "`$(( ))`、`~`、引号(`'...'` / `\"...\"` / `$'...'`)、heredoc `<<`、`if/for/while` 等复合语句。\n"
           "  - 不支持: nohup/setsid/screen/tmux(脱离管理)、交互式程序(vim/top/REPL: stdin 是管道不是 "
           "tty)、以及再套一层 shell(cmd / powershell / `bash -c \"...\"`: 里面那串命令审核看不到, 会被直接拒)。\n"
           "命令默认**前台**: 要等它自己退出才回包, 到 timeout_ms 强杀(被杀前已经打印的内容照样回给你)。\n"
           "  - ⭐ 会自己退出的程序(编译/测试/脚本, 如 `cd build && scriptvm`)**一次前台调用就够**: stdout/stderr "
           "就在这次回包里, 不要重跑同一条命令。\n"
           "  - 常驻服务: 末尾写 `&` 并把输出重定向(`./srv > srv.log 2>&1 &`), 之后 `cat srv.log` / `tail -50 "
           "srv.log`;**没写重定向的输出是丢掉的**(父 shell 已经回包, 没人接)。`$!` 就是它的 pid, 后台任务不占 "
           "timeout。\n"
           "  - **单前台任务**: 上一条没结束, 下一条直接报忙(不排队), 等它跑完再发。\n"
           "  - ⭐ **执行是无状态的**: 每条命令都从**工作区根**开始 —— 命令里的 `cd` 只对那一条有效(下一条又回根), "
           "`export` / 变量 / 函数 / alias 同样过不到下一条。要进子目录就在同一条命令里写 `cd 子目录 && ...`; "
           "要带环境变量就写 `VAR=x cmd`。\n"
           "  - ⭐ 冒烟就把 timeout_ms 调小(如 3000~5000), 别设个很大的值干等, 更别为同一件事反复重跑。\n";
}
