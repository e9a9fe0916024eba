"""What the tools that run shards through GNU parallel share: this
machine's cores, how many machines the logins name, GNU parallel's options
for them, and the first shard that failed according to its job log."""

import os


def cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def machines(args):
    """How many machines the logins name: comma-separated in each -S, one a
    line in each login file (# starts a comment). At least this one."""
    logins = [login for value in args.sshlogin for login in value.split(",")
              if login.strip()]
    for path in args.sshloginfile:
        try:
            with open(path, encoding="utf-8", errors="replace") as listed:
                logins += [login for login in map(str.strip, listed)
                           if login and not login.startswith("#")]
        except OSError:
            logins.append(path)  # parallel will say what is wrong with it
    return max(1, len(logins))


def machine_options(jobs, args):
    """GNU parallel's options for the jobs each machine runs at once (its
    own default when None) and for the machines the logins name."""
    options = [] if jobs is None else ["-j", str(jobs)]
    for login in args.sshlogin:
        options += ["--sshlogin", login]
    for login_file in args.sshloginfile:
        options += ["--sshloginfile", login_file]
    return options

def failed_shard(job_log, count):
    """Reads GNU parallel's job log of `count` shards. Returns the number of
    the first shard that failed (in the order the shards ended) and why, or
    of the first shard that never ran; None when every shard ran and
    succeeded."""
    ran = set()
    try:
        with open(job_log, encoding="utf-8", errors="replace") as log:
            next(log, None)  # the heading
            for entry in log:
                fields = entry.rstrip("\n").split("\t")
                if len(fields) < 8:
                    continue
                number, host, status, stop = (int(fields[0]), fields[1],
                                              fields[6], fields[7])
                if stop != "0":
                    return number, "killed by signal %s on %s" % (stop, host)
                if status != "0":
                    return number, "exit status %s on %s" % (status, host)
                ran.add(number)
    except FileNotFoundError:
        pass
    for number in range(1, count + 1):
        if number not in ran:
            return number, "did not run"
    return None
