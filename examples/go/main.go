// A Go parent application running a helper under agent-guard: os/exec with a new session
// (SysProcAttr.Setsid), which makes the guard the leader of a new process group.
//
// Usage: go run . GUARD [HELPER]   (HELPER defaults to /bin/cat, an echo helper)
package main

import (
	"bufio"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// liveMembers lists the processes of group pgid not yet dead (zombies do not count).
func liveMembers(pgid int) []int {
	var members []int
	entries, _ := os.ReadDir("/proc")
	for _, entry := range entries {
		pid, err := strconv.Atoi(entry.Name())
		if err != nil {
			continue
		}
		stat, err := os.ReadFile("/proc/" + entry.Name() + "/stat")
		if err != nil {
			continue
		}
		text := string(stat)
		fields := strings.Fields(text[strings.LastIndex(text, ")")+2:])
		if group, _ := strconv.Atoi(fields[2]); group == pgid && fields[0] != "Z" && fields[0] != "X" {
			members = append(members, pid)
		}
	}
	return members
}

func main() {
	guardPath, _ := filepath.Abs("build/agent-guard")
	if len(os.Args) > 1 {
		guardPath, _ = filepath.Abs(os.Args[1])
	}
	helper := "/bin/cat"
	if len(os.Args) > 2 {
		helper = os.Args[2]
	}

	guard := exec.Command(guardPath, strconv.Itoa(os.Getpid()), helper)
	guard.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	guard.Stderr = os.Stderr
	input, _ := guard.StdinPipe()
	output, _ := guard.StdoutPipe()
	if err := guard.Start(); err != nil {
		fmt.Println("cannot start the guard:", err)
		os.Exit(1)
	}

	request := `{"jsonrpc":"2.0","id":1,"method":"ping"}` + "\n"
	input.Write([]byte(request))
	answer, _ := bufio.NewReader(output).ReadString('\n')
	fmt.Println("helper answered:", strings.TrimSpace(answer))

	input.Close() // the intended end: the guard kills its whole group at once
	guard.Wait()
	status := guard.ProcessState.Sys().(syscall.WaitStatus)
	fmt.Println("guard ended by signal", int(status.Signal()))

	deadline := time.Now().Add(5 * time.Second)
	for len(liveMembers(guard.Process.Pid)) > 0 && time.Now().Before(deadline) {
		time.Sleep(10 * time.Millisecond)
	}
	live := liveMembers(guard.Process.Pid)
	if len(live) == 0 {
		fmt.Println("group gone")
	} else {
		fmt.Println("group still has live members:", live)
	}
	if answer != request || !status.Signaled() || status.Signal() != syscall.SIGKILL || len(live) > 0 {
		os.Exit(1)
	}
}
