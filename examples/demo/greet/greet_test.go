package greet

import (
	"fmt"
	"testing"
)

func TestHello(t *testing.T) {
	fmt.Println("some chatter on stdout")
	if Hello("go") != "hello, go" {
		t.Fatal("bad greeting")
	}
}

func TestHelloEmpty(t *testing.T) {
	if got := Hello(""); got != "hello, " {
		t.Fatalf("got %q", got)
	}
}
