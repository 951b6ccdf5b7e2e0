// datagram_path_bench: the per-datagram path of the relay outside the
// database's own work, step by step, with Google Benchmark.
//
//   Receive        loopback receive into the listener's reused buffer, the
//                  receiver's own (ReceiveDatagram: the sender and the
//                  arrival time from the kernel's stamp), plus its sender
//                  bookkeeping on the binding
//   BuildValues    the statement arguments and the marker values from the
//                  compiled statement pattern: /0 the message alone, /1 time,
//                  sender, facility, severity and message, /2 every argument,
//                  the syslog header's fields among them (docs/configuration.md's
//                  recommended pattern)
//   BoundWideText  UTF-8/Windows-1252 to UTF-16, each U+0000 as U+FFFD
//   SyslogHeader   the whole header parse (ParseSyslogHeader) of a typical
//                  line, in a sender zone with summer time: /0 RFC 5424
//                  (util-linux logger), /1 RFC 3164 (sshd through a relay),
//                  whose time stamp's year is found from the time of receipt,
//                  /2 a Cisco router's line
//   BindParameter  one SQLBindParameter of the wide value on a prepared
//                  statement (SQLite driver, in memory): what binding costs
//                  when it is done for every execution
//   PathOutsideDb  the steps above in order, as one datagram takes them;
//                  /0 without the relay's counts, /1 with them (received
//                  and stored raised, as the listener does for each datagram)
//   CountDatagram  the counting alone: two single-writer counters raised
//   KernelDrops    what a status refresh (once a second, not per datagram)
//                  spends reading the socket's drop count (SO_MEMINFO)
//   PlainExecuteMemory  bare SQLExecute of that statement, bound once
//   SyscallFloor   the cheapest system call, the floor under any receive
//   ExecuteMemory  TOdbcCommand::Execute on an in-memory SQLite table: the
//                  whole database layer with the least database work there is;
//                  less PlainExecuteMemory, the layer's own share
//
// The batch path of group commit, per datagram, for batches of 128:
//   ReceiveBatch   one recvmmsg for the batch into the reader's slots
//                  (TReceiveSlots), with each datagram's sender and arrival
//                  time
//   WriteBatchMemory  the batch's values built, then written by the batch
//                  writer in one transaction (ExecuteRows, commit) on an
//                  in-memory SQLite table; SQLite's driver takes a row at a
//                  time, so this is the layer's own share around the driver
//   StoreGroupCommit  TDatagramStore with GroupCommit=1000 into an SQLite
//                  file (WAL, synchronous NORMAL): stored rows/s of /0 the
//                  message alone and /1 every argument in docs/configuration.md's
//                  recommended table, in the same run
//
// Each benchmark reports allocations per datagram in its steady state:
// "new" counts operator new (our code and the standard library), "malloc"
// counts every malloc/calloc/realloc of the process (drivers included). The
// hooks below replace the global allocation functions of this binary only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "OdbcTestDrivers.h"
#include "RowsMustBeStored.h"
#include "SyslogLines.h"
#include "TempFolder.h"
#include "base/Counter.h"
#include "base/Utf8.h"
#include "db/BatchWriter.h"
#include "db/BoundText.h"
#include "db/OdbcConnection.h"
#include "db/OdbcHandle.h"
#include "net/DatagramSocket.h"
#include "net/SenderAddress.h"
#include "relay/DatagramStore.h"
#include "relay/SenderTimeZone.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"
#include "relay/SyslogHeader.h"

// ------------------------------------------------------- allocation hooks --

namespace {
std::atomic<std::uint64_t> gNewCalls{0};
std::atomic<std::uint64_t> gMallocCalls{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  gMallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  __libc_free(pointer);
}
}

void* operator new(std::size_t size) {
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void operator delete(void* pointer) noexcept {
  std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  std::free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  std::free(pointer);
}

namespace {

// Counts the allocations of the timed loop of one benchmark, less those made
// while it is paused (the benchmark library allocates there itself).
class TAllocationCount {
 public:
  TAllocationCount() : FNew(gNewCalls.load()), FMalloc(gMallocCalls.load()) {}
  void Pause() {
    FPausedNew = gNewCalls.load();
    FPausedMalloc = gMallocCalls.load();
  }
  void Resume() {
    FNew += gNewCalls.load() - FPausedNew;
    FMalloc += gMallocCalls.load() - FPausedMalloc;
  }
  // Per iteration, or per datagram when an iteration handles `datagrams`
  // in all (a batch); the time is made per datagram the same way.
  void Report(benchmark::State& state, std::uint64_t datagrams = 0) const {
    if (datagrams > 0) {
      state.SetItemsProcessed(static_cast<std::int64_t>(datagrams));
      state.counters["ns/dgram"] =
          benchmark::Counter(static_cast<double>(datagrams),
                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
    const auto n =
        datagrams > 0
            ? static_cast<double>(datagrams)
            : static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["new/dgram"] = static_cast<double>(gNewCalls.load() - FNew) / n;
    state.counters["malloc/dgram"] = static_cast<double>(gMallocCalls.load() - FMalloc) / n;
  }

 private:
  std::uint64_t FNew;
  std::uint64_t FMalloc;
  std::uint64_t FPausedNew = 0;
  std::uint64_t FPausedMalloc = 0;
};

// A router's address, 192.0.2.7.
constexpr zel::TSenderAddress kSender = zel::TSenderAddress::FromIPv4(0xC0000207u);

constexpr std::string_view kPattern = "insert into syslog(message) values (%s)";
// The recommended pattern: every argument but the port.
constexpr std::string_view kFullPattern =
    "insert into syslog (received, host, facility, severity, message) "
    "values (%3:s, %1:s, %4:s, %5:s, %0:s)";
// The recommended SQLite pattern and table: every argument, the
// syslog header's fields among them, in a column of its own.
constexpr std::string_view kEveryArgumentPattern =
    "insert into syslog (received, host, port, facility, severity, hostname, app_name, procid, "
    "msgid, reported, structured_data, body, format, message) values (%3:s, %1:s, %2:s, "
    "nullif(%4:s, ''), nullif(%5:s, ''), nullif(%6:s, ''), nullif(%7:s, ''), nullif(%8:s, ''), "
    "nullif(%9:s, ''), nullif(%10:s, ''), nullif(%11:s, ''), %12:s, nullif(%13:s, ''), %0:s)";
constexpr const char* kEveryArgumentTable =
    "create table syslog (id integer primary key autoincrement, received text not null, host "
    "text not null, port integer not null, facility integer, severity integer, hostname text, "
    "app_name text, procid text, msgid text, reported text, structured_data text, body text not "
    "null, format integer, message text not null)";
constexpr const char* kEveryArgumentIndex = "create index syslog_received on syslog (received)";

constexpr std::size_t kBufferSize = 8192;  // the receiver's buffer
constexpr int kQueued = 128;               // datagrams queued per refill
constexpr std::size_t kBatch = kQueued;    // datagrams of one batch

// A connected loopback pair: what the router sends, where the listener reads.
class TLoopback {
 public:
  TLoopback() {
    FReceiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FSender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int on = 1;
    if (setsockopt(FReceiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        bind(FReceiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(FReceiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(FSender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("loopback sockets");
    }
    for (std::uint64_t i = 0; i < kQueued; ++i) {
      FLines.emplace_back(512, '\0');
      FLines.back().resize(zel::bench::SyslogLine(i, FLines.back()));
    }
  }
  ~TLoopback() {
    close(FReceiver);
    close(FSender);
  }
  TLoopback(const TLoopback&) = delete;
  TLoopback& operator=(const TLoopback&) = delete;

  // Queues kQueued datagrams; untimed by the callers.
  void Refill() {
    for (const std::string& line : FLines) {
      send(FSender, line.data(), line.size(), 0);
    }
  }

  // What the listener does for one datagram before the handler: the
  // receive (the receiver's own, with the sender and the arrival time) and
  // the sender's text, address, port and arrival time kept on the binding.
  zel::TDatagram Receive(std::vector<char>& buffer) {
    zel::TDatagram datagram;
    const zel::TReceipt receipt = zel::ReceiveDatagram(FReceiver, buffer, datagram);
    if (receipt.Error != 0 || receipt.Length > buffer.size()) {
      throw std::runtime_error("receive");
    }
    std::array<char, zel::kSenderAddressTextSize> text;
    FSenderIP.assign(zel::FormatSenderAddress(datagram.SenderAddress, text));
    FSenderAddress = datagram.SenderAddress;
    FSenderPort = datagram.SenderPort;
    FReceivedAt = datagram.ReceivedAt;
    benchmark::DoNotOptimize(FSenderPort);
    return datagram;
  }

  int Fd() const { return FReceiver; }

 private:
  int FReceiver = -1;
  int FSender = -1;
  std::vector<std::string> FLines;
  std::string FSenderIP;
  zel::TSenderAddress FSenderAddress;
  std::uint16_t FSenderPort = 0;
  std::chrono::system_clock::time_point FReceivedAt;
};

// The in-memory SQLite table the database benchmarks write into, and the
// statement the pattern kPattern gives for it.
constexpr const char* kMemoryConnection = "Driver=SQLite3;Database=:memory:";
constexpr const char* kCreateTable = "create table syslog (id integer primary key, message text)";
constexpr const char* kInsert = "insert into syslog(message) values (?)";

// Opens `connection` on a new in-memory database holding the table.
void OpenMemoryTable(zel::TOdbcConnection& connection) {
  zel::test::TOdbcTestDrivers::Install();
  connection.SetConnectionString(kMemoryConnection);
  zel::TOdbcCommand create("create", connection);
  create.SetCommandText(kCreateTable);
  create.Execute({});
}

// A prepared single-marker INSERT on an in-memory SQLite database, straight
// through ODBC.
class TMemoryStatement {
 public:
  TMemoryStatement() {
    zel::test::TOdbcTestDrivers::Install();
    Check(FEnv.Allocate(SQL_NULL_HANDLE), "environment");
    SQLSetEnvAttr(FEnv.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    Check(FDbc.Allocate(FEnv.Get()), "connection");
    std::u16string text = zel::AnsiToWide(kMemoryConnection);
    SQLSMALLINT outLength = 0;
    Check(SQLDriverConnectW(FDbc.Get(), nullptr, Wide(text), static_cast<SQLSMALLINT>(text.size()),
                            nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT),
          "connect");
    FDbc.MarkConnected();
    Check(FStmt.Allocate(FDbc.Get()), "statement");
    std::u16string ddl = zel::AnsiToWide(kCreateTable);
    Check(SQLExecDirectW(FStmt.Get(), Wide(ddl), static_cast<SQLINTEGER>(ddl.size())), "create");
    std::u16string sql = zel::AnsiToWide(kInsert);
    Check(SQLPrepareW(FStmt.Get(), Wide(sql), static_cast<SQLINTEGER>(sql.size())), "prepare");
  }

  void Execute() { Check(SQLExecute(FStmt.Get()), "execute"); }

  // Binds `wide` as the statement's parameter, as the command does per execution.
  void Bind(std::u16string& wide) {
    FLength = static_cast<SQLLEN>(wide.size() * sizeof(char16_t));
    Check(SQLBindParameter(FStmt.Get(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                           std::max<SQLULEN>(wide.size(), 1), 0, Wide(wide), FLength, &FLength),
          "bind");
  }

 private:
  static SQLWCHAR* Wide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }
  static void Check(SQLRETURN rc, const char* what) {
    if (!SQL_SUCCEEDED(rc)) {
      throw std::runtime_error(what);
    }
  }

  zel::TOdbcEnvHandle FEnv;
  zel::TOdbcDbcHandle FDbc;
  zel::TOdbcStmtHandle FStmt;
  SQLLEN FLength = 0;
};

// Runs `one` once per iteration, each taking one queued datagram; refills the
// loopback socket whenever its kQueued datagrams are used up, outside the
// timing and the allocation count.
template <class TOne>
void ForEachQueuedDatagram(benchmark::State& state, TLoopback& loopback,
                           TAllocationCount& allocations, TOne&& one) {
  loopback.Refill();
  int queued = kQueued;
  for (auto _ : state) {
    if (queued == 0) {
      allocations.Pause();
      state.PauseTiming();
      loopback.Refill();
      queued = kQueued;
      state.ResumeTiming();
      allocations.Resume();
    }
    one();
    --queued;
  }
}

void BM_Receive(benchmark::State& state) {
  TLoopback loopback;
  std::vector<char> buffer(kBufferSize);
  TAllocationCount allocations;
  ForEachQueuedDatagram(state, loopback, allocations,
                        [&] { benchmark::DoNotOptimize(loopback.Receive(buffer)); });
  allocations.Report(state);
}
BENCHMARK(BM_Receive);

// Arg 0: the message alone (kPattern); 1: time, sender, facility, severity
// and message; 2: every argument (the header read in a zone with summer time).
void BM_BuildValues(benchmark::State& state) {
  const std::string_view patterns[] = {kPattern, kFullPattern, kEveryArgumentPattern};
  const zel::TStatementPattern pattern(patterns[state.range(0)]);
  zel::TStatementArguments arguments(pattern.UsedArguments(),
                                     zel::TSenderTimeZone::Load("Europe/Berlin"));
  zel::TStatementValues values;
  std::string line(512, '\0');
  line.resize(zel::bench::SyslogLine(4711, line));
  const auto now = std::chrono::system_clock::now();
  const auto build = [&] { pattern.BuildValues(arguments.Set(line, kSender, 514, now), values); };
  build();
  const TAllocationCount allocations;
  for (auto _ : state) {
    build();
    benchmark::DoNotOptimize(values.Values[0].data());
  }
  allocations.Report(state);
}
BENCHMARK(BM_BuildValues)->Arg(0)->Arg(1)->Arg(2);

// Arg 0: an ASCII router line; 1: the same with Latin-1 and UTF-8 bytes and a NUL.
void BM_BoundWideText(benchmark::State& state) {
  std::string line(512, '\0');
  line.resize(zel::bench::SyslogLine(4711, line));
  if (state.range(0) == 1) {
    line.replace(20, 8, "caf\xE9 \xC3\xA9\0", 8);
  }
  std::u16string wide;
  zel::BoundWideText(line, wide);
  const TAllocationCount allocations;
  for (auto _ : state) {
    zel::BoundWideText(line, wide);
    benchmark::DoNotOptimize(wide.data());
  }
  allocations.Report(state);
}
BENCHMARK(BM_BoundWideText)->Arg(0)->Arg(1);

// Arg 0: a typical RFC 5424 line; 1: a typical RFC 3164 line; 2: a Cisco
// router's line as the other benchmarks send it (sequence number, "*" mark,
// fraction, no host name).
void BM_SyslogHeader(benchmark::State& state) {
  static constexpr std::string_view kLines[] = {
      "<13>1 2026-12-14T10:41:07.816798+01:00 web1.example.com myapp 17425 ID47 "
      "[timeQuality tzKnown=\"1\" isSynced=\"1\"] user admin logged in from 192.0.2.7",
      "<38>Dec 14 10:41:07 web1 sshd[17425]: Accepted publickey for admin from 192.0.2.7 "
      "port 51234 ssh2",
      "<189>4711: *Dec 14 10:41:07.123: %LINK-3-UPDOWN: Interface GigabitEthernet0/7, changed "
      "state to up seq=000004711",
  };
  const std::string line(kLines[state.range(0)]);
  const zel::TSenderTimeZone zone = zel::TSenderTimeZone::Load("Europe/Berlin");
  const auto receivedAt = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) +
                          std::chrono::hours(9) + std::chrono::minutes(41) +
                          std::chrono::seconds(8);
  if (!zel::ParseSyslogHeader(line, receivedAt, zone).ReportedTime) {
    throw std::runtime_error("no reported time");
  }
  const TAllocationCount allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zel::ParseSyslogHeader(line, receivedAt, zone));
  }
  allocations.Report(state);
}
BENCHMARK(BM_SyslogHeader)->Arg(0)->Arg(1)->Arg(2);

void BM_BindParameter(benchmark::State& state) {
  TMemoryStatement statement;
  std::string line(512, '\0');
  line.resize(zel::bench::SyslogLine(4711, line));
  std::u16string wide = zel::AnsiToWide(line);
  statement.Bind(wide);
  const TAllocationCount allocations;
  for (auto _ : state) {
    statement.Bind(wide);
  }
  allocations.Report(state);
}
BENCHMARK(BM_BindParameter);

// Arg 0: without counting; 1: with the counts the relay keeps per datagram.
void BM_PathOutsideDb(benchmark::State& state) {
  TLoopback loopback;
  TMemoryStatement statement;
  const zel::TStatementPattern pattern(kPattern);
  zel::TStatementArguments arguments(pattern.UsedArguments());
  zel::TStatementValues values;
  std::vector<char> buffer(kBufferSize);
  std::u16string wide;
  const bool counted = state.range(0) == 1;
  zel::TCounter receivedCount;
  zel::TCounter storedCount;
  benchmark::DoNotOptimize(&receivedCount);
  benchmark::DoNotOptimize(&storedCount);
  const auto one = [&] {
    const zel::TDatagram received = loopback.Receive(buffer);
    if (counted) {
      receivedCount.Add();
    }
    pattern.BuildValues(arguments.Set(received.Data, received.SenderAddress, received.SenderPort,
                                      received.ReceivedAt),
                        values);
    zel::BoundWideText(values.Values[0], wide);
    statement.Bind(wide);
    if (counted) {
      storedCount.Add();
    }
  };
  // One round of every line first: the reused buffers grow to the longest
  // line once, as the service's do, and stay at that size.
  loopback.Refill();
  for (int i = 0; i < kQueued; ++i) {
    one();
  }
  TAllocationCount allocations;
  ForEachQueuedDatagram(state, loopback, allocations, one);
  allocations.Report(state);
  benchmark::DoNotOptimize(receivedCount.Load() + storedCount.Load());
}
BENCHMARK(BM_PathOutsideDb)->Arg(0)->Arg(1);

// The relay's counting of one datagram: received when it is taken, stored
// once its row is committed; a reader elsewhere reads them.
void BM_CountDatagram(benchmark::State& state) {
  zel::TCounter received;
  zel::TCounter stored;
  // Seen from outside, as the relay's are by the thread that reports them.
  benchmark::DoNotOptimize(&received);
  benchmark::DoNotOptimize(&stored);
  const TAllocationCount allocations;
  for (auto _ : state) {
    received.Add();
    benchmark::ClobberMemory();
    stored.Add();
    benchmark::ClobberMemory();
  }
  allocations.Report(state);
  benchmark::DoNotOptimize(received.Load() + stored.Load());
}
BENCHMARK(BM_CountDatagram);

// The socket's drop count as a status refresh reads it, once a second.
void BM_KernelDrops(benchmark::State& state) {
  TLoopback loopback;
  for (auto _ : state) {
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t length = sizeof info;
    if (getsockopt(loopback.Fd(), SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0) {
      throw std::runtime_error("SO_MEMINFO");
    }
    benchmark::DoNotOptimize(info[SK_MEMINFO_DROPS]);
  }
}
BENCHMARK(BM_KernelDrops);

// The same INSERT with bare ODBC, bound once: what Execute costs beyond it is
// the database layer's own share (conversion, binding, discarding results).
void BM_PlainExecuteMemory(benchmark::State& state) {
  TMemoryStatement statement;
  std::string line(512, '\0');
  line.resize(zel::bench::SyslogLine(4711, line));
  std::u16string wide = zel::AnsiToWide(line);
  statement.Bind(wide);
  statement.Execute();
  const TAllocationCount allocations;
  for (auto _ : state) {
    statement.Execute();
  }
  allocations.Report(state);
}
BENCHMARK(BM_PlainExecuteMemory);

// The cheapest system call: the floor under any receive.
// recvmmsg of a whole batch, as the listener does with group commit.
void BM_ReceiveBatch(benchmark::State& state) {
  TLoopback loopback;
  zel::TReceiveSlots slots(kBatch, kBufferSize);
  std::uint64_t datagrams = 0;
  TAllocationCount allocations;
  for (auto _ : state) {
    allocations.Pause();
    state.PauseTiming();
    loopback.Refill();
    state.ResumeTiming();
    allocations.Resume();
    if (slots.Receive(loopback.Fd()) != 0 || slots.Filled() != kBatch) {
      throw std::runtime_error("recvmmsg");
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(slots.Datagram(i));
    }
    datagrams += kBatch;
  }
  allocations.Report(state, datagrams);
}
BENCHMARK(BM_ReceiveBatch);

// The batch writer's path for one batch of the router's lines on an
// in-memory SQLite table in manual-commit mode: values built into reused
// rows, ExecuteRows, commit.
void BM_WriteBatchMemory(benchmark::State& state) {
  zel::TOdbcConnection connection;
  OpenMemoryTable(connection);
  connection.SetAutoCommit(false);
  zel::TOdbcCommand command("cmd1", connection);
  command.SetCommandText(kInsert);
  const zel::TStatementPattern pattern(kPattern);
  std::vector<std::string> lines(kBatch, std::string(512, '\0'));
  for (std::size_t i = 0; i < kBatch; ++i) {
    lines[i].resize(zel::bench::SyslogLine(i, lines[i]));
  }
  std::vector<zel::TStatementValues> values(kBatch);
  zel::TStatementArguments arguments(pattern.UsedArguments());
  const auto now = std::chrono::system_clock::now();
  std::vector<zel::TRow> rows(kBatch);
  zel::TCommandBatch batch(connection, command);
  zel::TBatchWriter writer(batch, true);
  zel::bench::TRowsMustBeStored report;
  const auto one = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      pattern.BuildValues(arguments.Set(lines[i], kSender, 514, now), values[i]);
      rows[i] = zel::TRow(values[i].Values.data(), values[i].Count);
    }
    writer.Write(rows, false, report);
  };
  one();  // the buffers grow once, as the service's do
  std::uint64_t datagrams = 0;
  const TAllocationCount allocations;
  for (auto _ : state) {
    one();
    datagrams += kBatch;
  }
  allocations.Report(state, datagrams);
}
BENCHMARK(BM_WriteBatchMemory);

// The store of group commit (GroupCommit=1000) into an SQLite file in WAL
// mode with synchronous NORMAL, as docs/configuration.md configures it: 1000 router
// lines a call, built into rows (arguments, header, values) and written in
// one transaction by TDatagramStore, as the listener hands them over. Arg 0:
// the message alone into syslog(id, message); 1: docs/configuration.md's recommended
// table and pattern, every argument in a column. Stored rows a second (real
// time: the driver's own work is most of it), to compare in the same run.
void BM_StoreGroupCommit(benchmark::State& state) {
  constexpr std::size_t kGroup = 1000;
  const bool every = state.range(0) == 1;
  const zel::test::TTempFolder folder("bench");
  zel::test::TOdbcTestDrivers::Install();
  zel::TOdbcConnection connection;
  connection.SetConnectionString("Driver=SQLite3;Database=" + folder.File("syslog.db") +
                                 ";JournalMode=WAL;SyncPragma=NORMAL");
  zel::TOdbcCommand command("cmd1", connection);
  for (const char* ddl : every ? std::vector<const char*>{kEveryArgumentTable, kEveryArgumentIndex}
                               : std::vector<const char*>{kCreateTable}) {
    command.SetCommandText(ddl);
    command.Execute({});
  }
  connection.SetAutoCommit(false);
  zel::TCommandBatch batch(connection, command);
  zel::TStoreOptions options;
  options.Transactions = true;
  options.MaxBatch = kGroup;
  options.SenderZone = zel::TSenderTimeZone::Load("Europe/Berlin");
  zel::TDatagramStore store(
      every ? kEveryArgumentPattern : kPattern, "cmd1", batch, options,
      {[](std::string_view message) { throw std::runtime_error(std::string(message)); }, {}});
  command.SetCommandText(store.Sql());
  std::vector<std::string> lines(kGroup, std::string(512, '\0'));
  std::vector<zel::TDatagram> datagrams(kGroup);
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < kGroup; ++i) {
    lines[i].resize(zel::bench::SyslogLine(i, lines[i]));
    datagrams[i] = {lines[i], kSender, 514, now};
  }
  store.Store(datagrams, false);  // the buffers grow once
  std::uint64_t rows = 0;
  TAllocationCount allocations;
  for (auto _ : state) {
    store.Store(datagrams, false);
    rows += kGroup;
  }
  allocations.Report(state, rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreGroupCommit)->Arg(0)->Arg(1)->UseRealTime();

void BM_SyscallFloor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(syscall(SYS_getppid));
  }
}
BENCHMARK(BM_SyscallFloor);

void BM_ExecuteMemory(benchmark::State& state) {
  zel::TOdbcConnection connection;
  OpenMemoryTable(connection);
  zel::TOdbcCommand command("cmd1", connection);
  command.SetCommandText(kInsert);
  std::vector<std::string> values(1, std::string(512, '\0'));
  values[0].resize(zel::bench::SyslogLine(4711, values[0]));
  command.Execute(values);
  const TAllocationCount allocations;
  for (auto _ : state) {
    command.Execute(values);
  }
  allocations.Report(state);
}
BENCHMARK(BM_ExecuteMemory);

}  // namespace

BENCHMARK_MAIN();
