// The crash helper's core writer: stops the crashed process's threads with ptrace, reads their
// registers and the process's memory (process_vm_readv) and mappings (procfs), and writes an ELF
// core file in the layout the kernel gives its own: one PT_NOTE segment, then one PT_LOAD segment
// per mapping. Mappings marked not to be dumped (MADV_DONTDUMP) keep their segment without
// contents, as the kernel writes them.

#include <dirent.h>
#include <elf.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "ext/crash/CrashDump.h"
#include "ext/linux/ProcFs.h"

#if !defined(__x86_64__)
#error "the core writer knows the x86-64 register layout only"
#endif

namespace ext {

namespace {

constexpr std::size_t kChunk = 1 << 20;
// The type of the note with the product and version ("KV").
constexpr std::uint32_t kProductNote = 0x4b56;

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    bool read = false, write = false, exec = false;
    std::uint64_t inode = 0;
    std::string path;
    bool dumped = false;  // its contents go into the core
};

struct Thread {
    pid_t tid = 0;
    bool stopped = false;
    user_regs_struct regs{};
    user_fpregs_struct fpregs{};
    bool haveFp = false;
};

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::vector<pid_t> threadIds(pid_t pid) {
    std::vector<pid_t> tids;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir)
        return tids;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
    std::sort(tids.begin(), tids.end());
    return tids;
}

bool stopThread(Thread& thread) {
    if (::ptrace(PTRACE_SEIZE, thread.tid, nullptr, nullptr) != 0)
        return false;
    if (::ptrace(PTRACE_INTERRUPT, thread.tid, nullptr, nullptr) != 0)
        return false;
    int status = 0;
    while (::waitpid(thread.tid, &status, __WALL) < 0) {
        if (errno != EINTR)
            return false;
    }
    thread.stopped = WIFSTOPPED(status);
    if (!thread.stopped)
        return false;
    iovec regs{&thread.regs, sizeof thread.regs};
    if (::ptrace(PTRACE_GETREGSET, thread.tid, reinterpret_cast<void*>(NT_PRSTATUS), &regs) != 0)
        return false;
    iovec fp{&thread.fpregs, sizeof thread.fpregs};
    thread.haveFp =
        ::ptrace(PTRACE_GETREGSET, thread.tid, reinterpret_cast<void*>(NT_PRFPREG), &fp) == 0;
    return true;
}

// Stops every thread, also those started while the first ones are stopped.
bool stopAllThreads(pid_t pid, std::vector<Thread>& threads, std::string& error) {
    std::set<pid_t> seen;
    for (int round = 0; round < 100; ++round) {
        bool fresh = false;
        for (pid_t tid : threadIds(pid)) {
            if (!seen.insert(tid).second)
                continue;
            fresh = true;
            Thread thread;
            thread.tid = tid;
            if (stopThread(thread)) {
                threads.push_back(thread);
            } else {
                if (tid == pid)
                    error = errnoText("ptrace");
                // A thread that ended meanwhile, or one that cannot be read: let it go.
                ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            }
        }
        if (!fresh)
            break;
    }
    if (threads.empty() && error.empty())
        error = errnoText("ptrace");
    return !threads.empty();
}

void releaseThreads(const std::vector<Thread>& threads) {
    for (const Thread& thread : threads)
        ::ptrace(PTRACE_DETACH, thread.tid, nullptr, nullptr);
}

// Whether a VmFlags line of smaps holds the flag (two letters, between blanks).
bool hasVmFlag(const std::string& line, const char* flag) {
    std::istringstream flags(line.substr(line.find(':') + 1));
    for (std::string word; flags >> word;) {
        if (word == flag)
            return true;
    }
    return false;
}

// The mappings of smaps (maps with each mapping's details below its line), whose VmFlags say
// which the process marked as not to be dumped (madvise MADV_DONTDUMP: "dd"), as OpenSSL's secure
// heap of private keys is. Those are listed without their contents, as in the kernel's cores.
std::vector<Mapping> readMappings(pid_t pid, bool fullMemory) {
    std::vector<Mapping> mappings;
    const auto text = procfs::read_file("/proc/" + std::to_string(pid) + "/smaps");
    if (!text)
        return mappings;
    std::istringstream lines(*text);
    bool dropped = false;  // the last mapping line was left out: its details are of no use
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VmFlags:", 0) == 0) {
            if (!dropped && !mappings.empty() && hasVmFlag(line, "dd"))
                mappings.back().dumped = false;
            continue;
        }
        Mapping map;
        char perms[5] = {};
        unsigned long long start = 0, end = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %x:%x %llu %n", &start, &end, perms,
                        &offset, &major, &minor, &inode, &consumed) < 7)
            continue;  // a detail line of the mapping above
        map.start = start;
        map.end = end;
        map.offset = offset;
        map.inode = inode;
        map.read = perms[0] == 'r';
        map.write = perms[1] == 'w';
        map.exec = perms[2] == 'x';
        map.path = line.substr(static_cast<std::size_t>(consumed));
        dropped = map.path == "[vsyscall]";
        if (dropped)
            continue;  // the kernel's page, the same in every process
        const bool fileBacked = !map.path.empty() && map.path[0] == '/';
        map.dumped = map.read && map.path != "[vvar]" &&
                     (fullMemory || !fileBacked || map.write || map.offset == 0);
        mappings.push_back(map);
    }
    return mappings;
}

void appendNote(std::string& notes, const char* name, std::uint32_t type, const void* data,
                std::size_t size) {
    Elf64_Nhdr header{};
    header.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
    header.n_descsz = static_cast<Elf64_Word>(size);
    header.n_type = type;
    notes.append(reinterpret_cast<const char*>(&header), sizeof header);
    notes.append(name, header.n_namesz);
    notes.append((4 - header.n_namesz % 4) % 4, '\0');
    notes.append(static_cast<const char*>(data), size);
    notes.append((4 - size % 4) % 4, '\0');
}

struct ProcessFacts {
    char state = 'R';
    pid_t ppid = 0, pgrp = 0, sid = 0;
    long nice = 0;
    std::uint32_t uid = 0, gid = 0;
    std::string comm;
    std::string args;
};

ProcessFacts processFacts(pid_t pid) {
    ProcessFacts facts;
    const std::string base = "/proc/" + std::to_string(pid);
    if (const auto stat = procfs::read_file(base + "/stat")) {
        const auto open = stat->find('(');
        const auto close = stat->rfind(')');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            facts.comm = stat->substr(open + 1, close - open - 1);
            std::istringstream rest(stat->substr(close + 2));
            long skip = 0;
            rest >> facts.state >> facts.ppid >> facts.pgrp >> facts.sid;
            for (int field = 0; field < 11 && rest; ++field)
                rest >> skip;  // tty_nr .. cstime, then priority
            rest >> skip >> facts.nice;
        }
    }
    if (const auto status = procfs::status(pid)) {
        facts.uid = status->realUid;
        facts.gid = status->realGid;
    }
    for (const std::string& arg : procfs::arguments(pid))
        facts.args += (facts.args.empty() ? "" : " ") + arg;
    return facts;
}

bool readRemote(pid_t pid, std::uint64_t address, void* buffer, std::size_t size) {
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The registers of the fault, from the handler's ucontext; segment and base registers stay as
// ptrace gave them.
void applyContext(user_regs_struct& regs, const ucontext_t& context) {
    const greg_t* g = context.uc_mcontext.gregs;
    regs.r8 = g[REG_R8];
    regs.r9 = g[REG_R9];
    regs.r10 = g[REG_R10];
    regs.r11 = g[REG_R11];
    regs.r12 = g[REG_R12];
    regs.r13 = g[REG_R13];
    regs.r14 = g[REG_R14];
    regs.r15 = g[REG_R15];
    regs.rdi = g[REG_RDI];
    regs.rsi = g[REG_RSI];
    regs.rbp = g[REG_RBP];
    regs.rbx = g[REG_RBX];
    regs.rdx = g[REG_RDX];
    regs.rax = g[REG_RAX];
    regs.rcx = g[REG_RCX];
    regs.rsp = g[REG_RSP];
    regs.rip = g[REG_RIP];
    regs.eflags = g[REG_EFL];
    regs.orig_rax = static_cast<unsigned long long>(-1);
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The mapping's bytes; pages that cannot be read are written as zeros.
bool copyMapping(pid_t pid, const Mapping& map, int fd, std::vector<char>& buffer) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::uint64_t at = map.start; at < map.end;) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, map.end - at));
        if (!readRemote(pid, at, buffer.data(), size)) {
            for (std::size_t done = 0; done < size; done += page) {
                if (!readRemote(pid, at + done, buffer.data() + done, page))
                    std::memset(buffer.data() + done, 0, page);
            }
        }
        if (!writeAll(fd, buffer.data(), size))
            return false;
        at += size;
    }
    return true;
}

// Puts the crashing thread first, with the registers of the fault, and gives the signal's details
// into siginfo; false when the record names no thread or its siginfo cannot be read.
bool putCrashingThreadFirst(pid_t pid, const CrashRecord& record, std::vector<Thread>& threads,
                            siginfo_t& siginfo) {
    if (record.tid == 0)
        return false;
    const auto crashing = std::find_if(threads.begin(), threads.end(),
                                       [&](const Thread& t) { return t.tid == record.tid; });
    if (crashing != threads.end()) {
        ucontext_t context;
        if (record.context != 0 && readRemote(pid, record.context, &context, sizeof context))
            applyContext(crashing->regs, context);
        std::rotate(threads.begin(), crashing, crashing + 1);
    }
    return record.siginfo != 0 && readRemote(pid, record.siginfo, &siginfo, sizeof siginfo);
}

// The registers of a thread; every thread carries the signal, as in the kernel's cores (gdb reads
// it from any).
void appendThreadStatus(std::string& notes, const Thread& thread, const CrashRecord& record,
                        const ProcessFacts& facts) {
    elf_prstatus status{};
    if (record.signal != 0) {
        status.pr_info.si_signo = record.signal;
        status.pr_info.si_code = record.code;
        status.pr_cursig = static_cast<short>(record.signal);
    }
    status.pr_pid = thread.tid;
    status.pr_ppid = facts.ppid;
    status.pr_pgrp = facts.pgrp;
    status.pr_sid = facts.sid;
    static_assert(sizeof status.pr_reg == sizeof thread.regs, "register layout");
    std::memcpy(&status.pr_reg, &thread.regs, sizeof thread.regs);
    status.pr_fpvalid = thread.haveFp ? 1 : 0;
    appendNote(notes, "CORE", NT_PRSTATUS, &status, sizeof status);
}

void appendProcessInfo(std::string& notes, pid_t pid, const ProcessFacts& facts) {
    elf_prpsinfo info{};
    info.pr_state = facts.state;
    info.pr_sname = facts.state;
    info.pr_zomb = facts.state == 'Z';
    info.pr_nice = static_cast<char>(facts.nice);
    info.pr_uid = facts.uid;
    info.pr_gid = facts.gid;
    info.pr_pid = pid;
    info.pr_ppid = facts.ppid;
    info.pr_pgrp = facts.pgrp;
    info.pr_sid = facts.sid;
    std::strncpy(info.pr_fname, facts.comm.c_str(), sizeof info.pr_fname - 1);
    std::strncpy(info.pr_psargs, facts.args.c_str(), sizeof info.pr_psargs - 1);
    appendNote(notes, "CORE", NT_PRPSINFO, &info, sizeof info);
}

// The files mapped: their count and the page size, then start, end and page offset of each, then
// their paths.
void appendMappedFiles(std::string& notes, const std::vector<Mapping>& mappings, long page) {
    std::vector<std::uint64_t> files;
    std::string names;
    for (const Mapping& map : mappings) {
        if (map.path.empty() || map.path[0] != '/')
            continue;
        files.insert(files.end(),
                     {map.start, map.end, map.offset / static_cast<std::uint64_t>(page)});
        names.append(map.path).push_back('\0');
    }
    std::string file;
    const std::uint64_t head[2] = {files.size() / 3, static_cast<std::uint64_t>(page)};
    file.append(reinterpret_cast<const char*>(head), sizeof head);
    file.append(reinterpret_cast<const char*>(files.data()), files.size() * sizeof(std::uint64_t));
    file.append(names);
    appendNote(notes, "CORE", NT_FILE, file.data(), file.size());
}

// What the core tells besides memory. Per thread its registers and floating-point registers; after
// the first thread's registers the process's facts, the signal's details (when known), the
// auxiliary vector and the files mapped; last the product and its version.
std::string coreNotes(const CoreOptions& options, const std::vector<Thread>& threads,
                      const CrashRecord& record, const siginfo_t* siginfo,
                      const ProcessFacts& facts, const std::vector<Mapping>& mappings, long page) {
    const pid_t pid = options.pid;
    std::string notes;
    for (std::size_t i = 0; i < threads.size(); ++i) {
        const Thread& thread = threads[i];
        appendThreadStatus(notes, thread, record, facts);
        if (i == 0) {
            appendProcessInfo(notes, pid, facts);
            if (siginfo)
                appendNote(notes, "CORE", NT_SIGINFO, siginfo, sizeof *siginfo);
            if (const auto auxv = procfs::read_file("/proc/" + std::to_string(pid) + "/auxv"))
                appendNote(notes, "CORE", NT_AUXV, auxv->data(), auxv->size());
            appendMappedFiles(notes, mappings, page);
        }
        if (thread.haveFp)
            appendNote(notes, "CORE", NT_PRFPREG, &thread.fpregs, sizeof thread.fpregs);
    }
    const std::string product =
        "product=" + options.product + "\nversion=" + options.version + "\n";
    appendNote(notes, "KORVEL", kProductNote, product.data(), product.size());
    return notes;
}

Elf64_Ehdr coreHeader(std::size_t programCount) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(std::min<std::size_t>(programCount, PN_XNUM));
    return header;
}

// The notes' segment, then one segment per mapping from the page after the notes on; a mapping
// that is not dumped keeps its segment with no bytes in the file.
std::vector<Elf64_Phdr> programHeaders(const std::vector<Mapping>& mappings, std::size_t notesSize,
                                       long page) {
    std::vector<Elf64_Phdr> programs(mappings.size() + 1);
    const std::uint64_t notesAt = sizeof(Elf64_Ehdr) + programs.size() * sizeof(Elf64_Phdr);
    programs[0].p_type = PT_NOTE;
    programs[0].p_offset = notesAt;
    programs[0].p_filesz = notesSize;
    programs[0].p_align = 4;
    std::uint64_t offset = (notesAt + notesSize + page - 1) / page * page;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const Mapping& map = mappings[i];
        Elf64_Phdr& segment = programs[i + 1];
        segment.p_type = PT_LOAD;
        segment.p_flags = (map.read ? PF_R : 0) | (map.write ? PF_W : 0) | (map.exec ? PF_X : 0);
        segment.p_vaddr = map.start;
        segment.p_memsz = map.end - map.start;
        segment.p_filesz = map.dumped ? segment.p_memsz : 0;
        segment.p_offset = offset;
        segment.p_align = static_cast<std::uint64_t>(page);
        offset += segment.p_filesz;
    }
    return programs;
}

// Header, program headers, notes, then the segments from the next page on; false when a write
// fails.
bool writeCore(int fd, pid_t pid, const std::vector<Mapping>& mappings, const std::string& notes,
               long page) {
    const std::vector<Elf64_Phdr> programs = programHeaders(mappings, notes.size(), page);
    const Elf64_Ehdr header = coreHeader(programs.size());
    bool written = writeAll(fd, &header, sizeof header) &&
                   writeAll(fd, programs.data(), programs.size() * sizeof(Elf64_Phdr)) &&
                   writeAll(fd, notes.data(), notes.size());
    const std::uint64_t notesEnd = programs[0].p_offset + notes.size();
    const std::uint64_t padding = programs.size() > 1 ? programs[1].p_offset - notesEnd : 0;
    if (written && padding > 0)
        written = writeAll(fd, std::string(padding, '\0').data(), padding);
    std::vector<char> buffer(kChunk);
    for (std::size_t i = 0; written && i < mappings.size(); ++i) {
        if (mappings[i].dumped)
            written = copyMapping(pid, mappings[i], fd, buffer);
    }
    return written;
}

}  // namespace

int ext_writecore(const CoreOptions& options, int fd, std::string& error) {
    if (options.pid <= 0 || fd < 0) {
        error = "bad arguments";
        return -1;
    }
    const pid_t pid = options.pid;

    CrashRecord record;
    if (options.recordAddress != 0 &&
        !readRemote(pid, options.recordAddress, &record, sizeof record)) {
        error = errnoText("process_vm_readv");
        return -10;
    }

    std::vector<Thread> threads;
    if (!stopAllThreads(pid, threads, error))
        return -10;
    siginfo_t siginfo{};
    const bool haveSiginfo = putCrashingThreadFirst(pid, record, threads, siginfo);

    const ProcessFacts facts = processFacts(pid);
    const std::vector<Mapping> mappings = readMappings(pid, options.fullMemory);
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string notes = coreNotes(options, threads, record, haveSiginfo ? &siginfo : nullptr,
                                        facts, mappings, page);
    const bool written = writeCore(fd, pid, mappings, notes, page);
    releaseThreads(threads);
    if (!written) {
        error = errnoText("write");
        return -10;
    }
    return 0;
}

}  // namespace ext
