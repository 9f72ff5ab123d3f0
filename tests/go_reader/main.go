// Opens an MMDB file with the Go reader, verifies it and prints the record of each address as JSON.
package main

import (
	"encoding/json"
	"fmt"
	"net"
	"os"

	"github.com/oschwald/maxminddb-golang"
)

func main() {
	db, err := maxminddb.Open(os.Args[1])
	if err != nil {
		fmt.Println("open:", err)
		os.Exit(1)
	}
	if err := db.Verify(); err != nil {
		fmt.Println("verify:", err)
		os.Exit(1)
	}
	for _, address := range os.Args[2:] {
		var record interface{}
		if err := db.Lookup(net.ParseIP(address), &record); err != nil {
			fmt.Println("lookup:", err)
			os.Exit(1)
		}
		text, err := json.Marshal(record)
		if err != nil {
			fmt.Println("json:", err)
			os.Exit(1)
		}
		fmt.Println(string(text))
	}
}
