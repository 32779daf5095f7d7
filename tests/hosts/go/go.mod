module agent-guard.test/stoppaths

go 1.19
