package calc

import (
	"fmt"
	"testing"
	"time"
)

func TestAdd(t *testing.T) {
	if Add(2, 3) != 5 {
		t.Fatal("2+3 != 5")
	}
}

func TestDiv(t *testing.T) {
	t.Run("exact", func(t *testing.T) {
		if Div(6, 3) != 2 {
			t.Error("6/3 != 2")
		}
	})
	t.Run("rounding", func(t *testing.T) {
		t.Run("down", func(t *testing.T) {
			if got := Div(7, 2); got != 4 {
				t.Errorf("7/2 = %d, want 4 (this one fails on purpose)", got)
			}
		})
		t.Run("negative", func(t *testing.T) {
			if Div(-6, 3) != -2 {
				t.Error("-6/3 != -2")
			}
		})
	})
}

func TestSlowSum(t *testing.T) {
	fmt.Println("summing slowly...")
	time.Sleep(1200 * time.Millisecond)
	if Add(1, 1) != 2 {
		t.Fatal("1+1 != 2")
	}
}

func TestSkipped(t *testing.T) {
	t.Skip("not on this machine")
}
