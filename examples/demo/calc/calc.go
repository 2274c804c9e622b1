// Package calc is a tiny library whose tests show what plumet reports.
package calc

// Add returns a + b.
func Add(a, b int) int { return a + b }

// Div returns a / b; it panics when b is 0.
func Div(a, b int) int { return a / b }
