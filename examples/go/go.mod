module agent-guard.example/echoclient

go 1.19
