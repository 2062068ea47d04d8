#pragma once

// The print spooler's side of the port monitor's interface, as the CUPS backend serves it for the
// one job cupsd hands it: OpenPrinterW opens the job's queue only, GetJobW answers from the job's
// record (levels 1 and 2), SetJobW records what the monitor asks of the job, which the backend
// then tells cupsd by its exit code (restart and pause: hold the job; delete: the job is done).

#include <cstdint>
#include <string>

namespace kvl::cups {

struct JobRecord {
    bool valid = false;  // false when cupsd's job arguments could not be read
    std::uint32_t id = 0;
    std::string printer;
    std::string user;
    std::string title;
};

enum class JobOutcome { Undecided, Done, Held };

// The job the spooler functions answer for; resets the outcome.
void setCurrentJob(JobRecord record);
// Held once the monitor held the job (whatever came after), Done once it deleted it.
JobOutcome jobOutcome();

}  // namespace kvl::cups
