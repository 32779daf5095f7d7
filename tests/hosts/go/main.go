// A Go host stopping the guard the way os/exec stops a child: exec.CommandContext, whose context
// is cancelled (SIGKILL to the pid, the default Cancel). The helper hangs (it ignores SIGTERM and
// never reads) and leaves a worker that ignores SIGTERM and SIGHUP; the host stays alive after
// the stop. The guard must end by SIGKILL and its whole group be gone within the bound.
//
// Usage: go run . GUARD HELPER
package main

import (
	"bufio"
	"context"
	"fmt"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"syscall"
	"time"
)

const bound = 5 * time.Second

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
			continue // gone meanwhile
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
	guard, helper := os.Args[1], os.Args[2]
	ctx, cancel := context.WithCancel(context.Background())
	cmd := exec.CommandContext(ctx, guard, strconv.Itoa(os.Getpid()), helper, "hang")
	cmd.SysProcAttr = &syscall.SysProcAttr{Setsid: true}
	stdin, _ := cmd.StdinPipe()
	defer stdin.Close()
	stdout, _ := cmd.StdoutPipe()
	if err := cmd.Start(); err != nil {
		fmt.Println("FAILED: cannot start the guard:", err)
		os.Exit(1)
	}
	if line, err := bufio.NewReader(stdout).ReadString('\n'); err != nil || !strings.HasPrefix(line, "ready ") {
		fmt.Println("FAILED: the helper did not start:", err)
		os.Exit(1)
	}
	since := time.Now()
	cancel()
	_ = cmd.Wait()
	status, _ := cmd.ProcessState.Sys().(syscall.WaitStatus)
	killed := status.Signaled() && status.Signal() == syscall.SIGKILL
	gone := true
	for len(liveMembers(cmd.Process.Pid)) > 0 {
		if time.Since(since) > bound {
			gone = false
			break
		}
		time.Sleep(5 * time.Millisecond)
	}
	verdict := "ok"
	if !killed || !gone {
		verdict = "FAILED"
	}
	fmt.Printf("%s: exec.CommandContext cancelled: guard ended with %v, group gone: %v, after %v\n",
		verdict, cmd.ProcessState, gone, time.Since(since).Round(time.Millisecond))
	if verdict != "ok" {
		os.Exit(1)
	}
}
